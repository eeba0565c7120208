// The handler frame shared by the commands that run one Backend operation: read the arguments
// in order (the first failure answers its text and ends the call), run the operation under the
// call's optional request id, answer the written value, "null", or the error.
//
// A command is described once (Desc below): its name, its arguments with their readers, how a
// request id may cancel it, the ipc body that calls its operation, a check that runs before
// the operation (the path policy), what it records after a success, and its writer.
//
// Cancellation comes in two kinds. Reads and downloads race the operation against the
// request's token, the token winning a tie. Commands that change stored data can be stopped
// only until their operation starts: the id is registered, one turn passes in which a cancel
// or a newer request under the id still stops the call, then the id is released and the
// operation runs to its end, so no change that was stored is ever answered as cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/commands/app_state.hpp"
#include "morvane/ipc/args.hpp"
#include "morvane/ipc/bodies.hpp"
#include "morvane/ipc/reply.hpp"
#include "morvane/ipc/writers.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/trace.hpp"

namespace morvane::commands::detail {

namespace asio = boost::asio;

// One call in its handler's hands.
struct Call {
  std::shared_ptr<AppState> s;
  ipc::Invoke inv;
  std::string_view name;

  const std::string& window() const { return inv.window_label; }
  // Every failure the user is shown also goes to the log (a cancel is no failure), without the
  // addresses a server's or the store's text may quote. The window is told the store's and the
  // IMAP layer's texts in plain words, the technical text kept after them.
  void fail(const model::AppError& e) {
    if (e.kind != model::ErrorKind::Cancelled) {
      runtime::trace(runtime::TraceLevel::Info, "command",
                     std::string(name) + " failed: " + runtime::without_addresses(e.to_string()));
    }
    ipc::answer_error(inv.resolver, model::AppError::make(e.kind, model::plain_message(e, model::Retry::by_user)));
  }
  void fail_arg(const std::string& text) { ipc::answer_arg_error(inv.resolver, text); }
  void answer(ipc::WriteResult w) { ipc::answer(inv.resolver, std::move(w)); }
};

inline constexpr std::string_view kNotChosen = "the path was not chosen in this window";
inline model::AppError not_chosen() { return model::AppError::make(model::ErrorKind::Policy, kNotChosen); }

// "state not managed for field `s` on command `{name}`. ..." as a JSON string.
std::string state_missing_json(std::string_view command);

// ------------------------------------------------------------------------------------------
// Arguments

template <class T>
struct Required {
  std::string_view key;
  using type = T;
};
template <class T>
struct Optional {
  std::string_view key;
  using type = std::optional<T>;
};

// A value no caller gives: it starts as T{} and the command's check sets it.
template <class T>
struct Derived {
  using type = T;
};

// A required record that carries a password: a rejection names the kind of an unfit value but
// never the value itself, which may be the password (or, in a shifted array, land elsewhere).
template <class T>
struct Secret {
  std::string_view key;
  using type = T;
};

// "... invalid type: string \"x\", expected y" -> "... invalid type: string, expected y".
std::string without_found_value(std::string reason);

template <class T>
std::expected<T, std::string> read_one(const Secret<T>& a, std::string_view cmd, const ipc::Body& b) {
  auto r = ipc::read_arg<T>({cmd, a.key, b});
  if (!r) return std::unexpected(without_found_value(std::move(r.error())));
  return r;
}

template <class T>
std::expected<T, std::string> read_one(const Derived<T>&, std::string_view, const ipc::Body&) {
  return T{};
}

template <class T>
std::expected<T, std::string> read_one(const Required<T>& a, std::string_view cmd, const ipc::Body& b) {
  return ipc::read_arg<T>({cmd, a.key, b});
}
template <class T>
std::expected<std::optional<T>, std::string> read_one(const Optional<T>& a, std::string_view cmd,
                                                      const ipc::Body& b) {
  return ipc::read_optional_arg<T>({cmd, a.key, b});
}

template <class... A>
using ArgValues = std::tuple<typename A::type...>;

// The arguments in order, then `request_id`; on the first failure the call is answered with
// its text and none is returned.
template <class... A, std::size_t... I>
std::optional<std::pair<ArgValues<A...>, std::optional<std::uint64_t>>> read_args_impl(
    Call& c, const std::tuple<A...>& args, std::index_sequence<I...>) {
  std::tuple<std::optional<typename A::type>...> got;
  std::string err;
  bool ok = true;
  (
      [&] {
        if (!ok) return;
        auto r = read_one(std::get<I>(args), c.name, c.inv.body);
        if (!r) {
          ok = false;
          err = std::move(r.error());
        } else {
          std::get<I>(got).emplace(std::move(*r));
        }
      }(),
      ...);
  if (!ok) {
    c.fail_arg(err);
    return std::nullopt;
  }
  auto id = ipc::read_optional_arg<std::uint64_t>({c.name, "request_id", c.inv.body});
  if (!id) {
    c.fail_arg(id.error());
    return std::nullopt;
  }
  return std::pair{ArgValues<A...>{std::move(*std::get<I>(got))...}, *id};
}

template <class... A>
auto read_args(Call& c, const std::tuple<A...>& args) {
  return read_args_impl(c, args, std::index_sequence_for<A...>{});
}

// ------------------------------------------------------------------------------------------
// Running the operation

enum class Cancel {
  Race,        // reads and downloads: cancellable while the operation runs
  UntilStart,  // changes to stored data: cancellable until the operation starts
};

// Runs `make()` (which returns the operation, not yet started) under the call's request id.
template <class T, class Make>
asio::awaitable<model::Result<T>> run_operation(Call& c, Cancel mode, std::optional<std::uint64_t> id,
                                                Make make) {
  if (!id) co_return co_await make();
  auto entry = c.s->requests->enter(c.window(), *id);
  runtime::CancellationToken token = entry.token();
  if (mode == Cancel::Race) {
    auto r = co_await runtime::with_cancellation(token, make());
    // A token that fired while the result was also there wins: a read can be asked again.
    if (token.is_cancelled()) co_return model::fail(model::AppError::cancelled());
    co_return r;
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  {
    // Released before the token is looked at: a cancel that comes later finds no entry.
    auto released = std::move(entry);
  }
  if (token.is_cancelled()) co_return model::fail(model::AppError::cancelled());
  co_return co_await make();
}

// ------------------------------------------------------------------------------------------
// Descriptions

struct NoCheck {
  template <class... V>
  asio::awaitable<std::optional<model::AppError>> operator()(Call&, V&...) const {
    co_return std::nullopt;
  }
};
struct NoAfter {
  template <class... V>
  void operator()(Call&, V&&...) const {}
};
// The answer "null" of an operation without a value.
struct NullAnswer {};

template <class Body, class Write, class Check, class After, class... A>
struct Desc {
  std::string_view name;
  Cancel cancel;
  Body body;
  Write write;
  Check check;
  After after;
  std::tuple<A...> args;
};

template <class Body, class Write, class... A>
constexpr auto describe(std::string_view name, Cancel cancel, Body body, Write write, A... args) {
  return Desc<Body, Write, NoCheck, NoAfter, A...>{name, cancel, body, write, NoCheck{}, NoAfter{},
                                                   std::tuple<A...>{args...}};
}

template <class Body, class Write, class Check, class After, class... A>
constexpr auto with_check(Desc<Body, Write, NoCheck, After, A...> d, Check check) {
  return Desc<Body, Write, Check, After, A...>{d.name, d.cancel, d.body, d.write, check, d.after, d.args};
}
template <class Body, class Write, class Check, class After, class... A>
constexpr auto with_after(Desc<Body, Write, Check, NoAfter, A...> d, After after) {
  return Desc<Body, Write, Check, After, A...>{d.name, d.cancel, d.body, d.write, d.check, after, d.args};
}

// The generic handler of one described command.
template <const auto& D>
asio::awaitable<void> run_described(Call c) {
  auto read = read_args(c, D.args);
  if (!read) co_return;
  auto& values = read->first;
  const std::optional<std::uint64_t> id = read->second;

  auto refused = co_await std::apply([&](auto&... v) { return D.check(c, v...); }, values);
  if (refused) {
    c.fail(*refused);
    co_return;
  }

  // Called once, when the operation is started; the ipc body awaits it without a scope of its
  // own (the frame does the registering).
  auto make = [&] {
    return std::apply(
        [&](auto&... v) { return D.body(c.s->backend, ipc::RequestScope{}, std::move(v)...); },
        values);
  };
  using Op = std::invoke_result_t<decltype(make)>;
  using T = typename Op::value_type::value_type;

  model::Result<T> r = co_await run_operation<T>(c, D.cancel, id, make);
  if (!r) {
    c.fail(r.error());
    co_return;
  }
  if constexpr (std::is_void_v<T>) {
    std::apply([&](auto&... v) { D.after(c, v...); }, values);
    c.answer(ipc::null_response_json());
  } else {
    std::apply([&](auto&... v) { D.after(c, v..., *r); }, values);
    c.answer(D.write(std::move(*r)));
  }
}

// Starts a handler coroutine for the call on the state's run time; a call before set-up is
// answered with the state text. A fault that escapes the coroutine still answers the call.
template <class Coro>
void spawn_call(std::shared_ptr<AppState> s, ipc::Invoke inv, std::string_view name, Coro coro) {
  if (!s) {
    inv.resolver.reject(state_missing_json(name));
    return;
  }
  ipc::Resolver resolver = inv.resolver;
  auto ex = s->executor;
  Call call{std::move(s), std::move(inv), name};
  asio::co_spawn(ex, coro(std::move(call)), [resolver](std::exception_ptr e) mutable {
    if (e) resolver.reject(ipc::json_string("internal error"));
  });
}

}  // namespace morvane::commands::detail
