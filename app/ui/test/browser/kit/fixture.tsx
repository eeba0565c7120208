// A page with the kit's dialogs and menu button, for the browser tests.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { Button, Dialog, MenuButton } from "../../../src/kit/kit";

function Fixture() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  return (
    <div>
      <Button onClick={() => setOuter(true)}>Open outer</Button>
      <MenuButton
        label="Menu"
        items={[
          { label: "Enabled", onSelect: () => setChosen((c) => [...c, "Enabled"]) },
          { label: "Disabled", disabled: true, onSelect: () => setChosen((c) => [...c, "Disabled"]) },
        ]}
      />
      <output id="chosen">{chosen.join(",")}</output>
      {outer ? (
        <Dialog title="Outer" onClose={() => setOuter(false)}>
          <Button onClick={() => setInner(true)}>Open inner</Button>
        </Dialog>
      ) : null}
      {inner ? (
        <Dialog title="Inner" onClose={() => setInner(false)} footer={<Button>Done</Button>}>
          <input aria-label="Name" />
        </Dialog>
      ) : null}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Fixture />);
