// The real program on the mail engine against the real servers of tests/integration/sogo-harness,
// with its passwords in a Secret Service of its own (gnome-keyring in the suite's session bus),
// driven only through its window. The cases run in order on one harness and one data folder:
// each needs what the ones before it left (the account first of all), and one program runs
// across the cases until a case ends it. Every step is checked on the servers too.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop.hpp"
#include "sogo_harness.hpp"

namespace morvane::e2e::live {

using Harness = eas::integration::SogoHarness;

// The harness's host that also offers IMAP on port 993 (the first, 127.0.0.1, offers none).
inline constexpr const char* kImapHost = "127.0.0.2";

// A command's exit status and its output (standard output and error together).
struct Ran {
  int status = -1;
  std::string out;
};
Ran run(const std::vector<std::string>& argv);

// What the suite set up once: the servers, the keyring, the data folder.
struct World {
  std::string skip;    // why the suite cannot run here
  std::string broken;  // why it did not set up where it can run: each case fails, none is skipped
  std::unique_ptr<Harness> harness;
  std::optional<morvane::testing::TempDir> home;
  std::optional<Child> keyring;
  std::unique_ptr<LoopbackServer> remote;  // the "internet" of the HTML message's picture
  std::shared_ptr<ShellSession> program;   // the running program, across cases
  std::string main_handle;
  int starts = 0;                          // program starts so far (each has its own log)
  std::string last_timeout;                // how long the last `eventually` waited, when it ran out
  bool account_added = false;
  int account_id = 0;
};
World& world();

class Live : public Desktop {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the program on the suite's data folder (engine backend, Secret Service, the harness's
  // CA), unless it runs already; the main window current.
  void launch();
  // Ends the program through its window and waits until its process has gone.
  void quit();
  // Opens Settings on its Accounts tab and submits the add-account form for the harness's `user`
  // at `url`, typed as a user types it (a screenshot `shot` of the filled form).
  void submit_account(const std::string& user, const std::string& url, const std::string& shot);
  // The account of the first case, or a failure saying it is missing.
  bool need_account();
  // Clicks the command bar's command `label`, in the bar or, when the bar is full, in its overflow
  // menu; false when it is in neither.
  bool command(const std::string& label);
  // The program running, with only its main window, no dialog open and the mail view shown:
  // what an earlier case left behind (after its failure) does not fail the next one.
  void fresh_start();

  // For failure messages: the end of the program's standard error and of the servers' logs, and
  // a screenshot of the current window (its file named).
  std::string why();
  // A screenshot of the current window as `name`.png in the suite's screenshot folder.
  std::filesystem::path screenshot(const std::string& name);

  // Polls `done` every 300 ms until it holds or `limit` passes, stretched while the machine is
  // loaded (`Patience`).
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit);
  // Closes the open dialogs with Escape, one at a time, each press waited on until its dialog has
  // gone; false when one stays.
  bool close_dialogs();
  // The id of the account of `email`, or 0.
  int account_of(const std::string& email);
  // Waits until the program has nothing left to send for the account `id`: its outbox is empty,
  // each mail taken by the server (whose SMTP sink has delivered it to the local mailboxes by
  // then). After that no further copy of anything it sent is on its way.
  bool outbox_empty(int id, std::chrono::seconds limit = std::chrono::seconds(120));

  // The harness's mailboxes of `user` over IMAP: {mailbox: [message]}.
  nlohmann::json mailboxes(const std::string& user);
  // The messages of `user` whose Subject is `subject`, each with its "mailbox".
  std::vector<nlohmann::json> messages(const std::string& user, const std::string& subject);
  // The messages the SMTP sink took whose Subject is `subject` and whose envelope has `rcpt`.
  int spooled(const std::string& subject, const std::string& rcpt);
  // The whole text of each message the SMTP sink took for `rcpt`, in the order it took them.
  std::vector<std::string> spool_for(const std::string& rcpt);
  // Hands `rfc822` to the SMTP sink, for the harness's mailboxes.
  void deliver(const std::string& rfc822);
  // The data of the DAV collection `path` of `user` ("Contacts/personal", "Calendar/personal"):
  // {href: vCard or iCalendar text}.
  nlohmann::json dav(const std::string& path, const std::string& user = "alice");
  // Stores `ics` as the calendar object `path` of `user` over CalDAV, as that user.
  void put_event(const std::string& user, const std::string& path, const std::string& ics);

  // The main list's row whose subject has `subject` (a script expression for the element).
  static std::string row(const std::string& subject);
  // Clicks that row and waits for the reading pane to show it.
  bool open_row(const std::string& subject);
  // The compose window opened by the last click made current: its label, or "".
  std::string compose_window();
  // Fills and sends the compose window that is current; back in the main window after.
  void send_current(const std::vector<std::string>& to, const std::string& subject, const std::string& body);
  // Picks the inbox of the account of `email` in the folder tree, unfolding the account if need be.
  bool open_inbox_of(const std::string& email);
  // Forwards a message with a large attachment from the account of `email` to carol and calls
  // `interrupt` (with the account's id) while the forward is being sent; checks it arrives once.
  void forward_interrupted(const std::string& email, const std::string& subject,
                           const std::function<void(int account_id)>& interrupt);
  // Waits until only the main window is left and makes it current.
  bool back_to_only_main(std::chrono::seconds limit);
};

}  // namespace morvane::e2e::live
