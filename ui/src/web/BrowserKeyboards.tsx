// The keyboards view of the page without the desktop app in a browser with HID: the keyboards this
// browser may use and pairing another.
import { local } from "../connection";
import { useApp } from "../state";
import { BoardCard, Brand, cardsOf, StatusSlot } from "../views/Keyboards";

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
      <section class="keyboards">
        <div class="kb-screen kb-looking">
          <Brand />
          <p class="looking">Pair your keyboard to use it in this browser.</p>
          <PairButton again={false} />
        </div>
      </section>
    );
  }
  return (
    <section class="keyboards">
      <div class={`kb-screen${cards.length > 1 ? " is-many" : ""}`}>
        <h1 class="picker-title">Corvane wants to connect</h1>
        {state.connection.value.status === "Connecting" ? <Waiting /> : <StatusSlot />}
        <ul class="boards">
          {cards.map((c) => (
            <BoardCard key={c.id} card={c} />
          ))}
        </ul>
        <PairButton again={true} />
      </div>
    </section>
  );
}
