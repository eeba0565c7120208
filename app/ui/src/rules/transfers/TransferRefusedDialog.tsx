// Shown when a target refuses messages: nothing moved, and a local folder is offered instead.
import { Btn, Card } from "../Card";
import "./transfers.css";

export function TransferRefusedDialog(props: { message: string; onCancel: () => void; onChooseLocal: () => void }) {
  return (
    <Card
      label="Can't move there"
      title="Can't move messages there"
      width={520}
      alert
      onEscape={props.onCancel}
      footer={
        <>
          <Btn onClick={props.onCancel}>Cancel</Btn>
          <Btn kind="primary" onClick={props.onChooseLocal}>
            Choose a local folder…
          </Btn>
        </>
      }
    >
      <p className="mv-xf-message">{props.message}</p>
      <p className="rl-muted">Nothing was moved. Your messages are where they were.</p>
    </Card>
  );
}
