// The keyboards view of the page without the desktop app in a browser with HID: the keyboards this
// browser may use and pairing another.
import { local } from "../connection";
import { useApp } from "../state";
import { CardsScreen, cardsOf, LookingScreen, StatusSlot } from "../views/Keyboards";

// The browser's chooser opens from this click: it needs the user's own action.
function PairButton(props: { again: boolean }) {
  const cls = `btn ${props.again ? "btn-ghost" : "btn-primary"} pair-button`;
  return (
    <button type="button" class={cls} onClick={() => void local.keyboards?.pair()}>
      {props.again ? "Pair another keyboard" : "Pair a keyboard"}
    </button>
  );
}

function Waiting() {
  return (
    <div class="status-slot">
      <div class="status status-ok" role="status">
        <p class="status-title">Connecting · Waiting for the keyboard</p>
      </div>
    </div>
  );
}

export function BrowserKeyboardsView() {
  const state = useApp();
  const cards = cardsOf(state.devices.value);
  if (cards.length === 0) {
    return (
      <LookingScreen>
        <p class="looking">Pair your keyboard to use it in this browser.</p>
        <PairButton again={false} />
      </LookingScreen>
    );
  }
  const connecting = state.connection.value.status === "Connecting";
  return (
    <CardsScreen cards={cards} status={connecting ? <Waiting /> : <StatusSlot />} after={<PairButton again={true} />} />
  );
}
