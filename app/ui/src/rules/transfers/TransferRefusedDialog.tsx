// Shown when a target refuses messages: nothing moved, and a local folder is offered instead.
import { Card, XfButton } from "./Card";

export function TransferRefusedDialog(props: { message: string; onCancel: () => void; onChooseLocal: () => void }) {
  return (
    <Card
      label="Can't move there"
      heading="Can't move messages there"
      width={520}
      alert
      onCancel={props.onCancel}
      footer={
        <>
          <XfButton onClick={props.onCancel}>Cancel</XfButton>
          <XfButton kind="primary" onClick={props.onChooseLocal}>
            Choose a local folder…
          </XfButton>
        </>
      }
    >
      <p className="mv-xf-message">{props.message}</p>
      <p className="mv-xf-hint">Nothing was moved. Your messages are where they were.</p>
    </Card>
  );
}
