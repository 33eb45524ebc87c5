// The "My Layout" page: the connected keyboard with the legends of the layer it is on, the keys
// held down, the layer chips and the halves' status; the sign-in panel while the layout is private.
import { useComputed } from "@preact/signals";
import { useState } from "preact/hooks";
import * as cmd from "../../bridge/commands";
import { openExternal } from "../../bridge/operations";
import { Board, type KeyView, LayerBar } from "../../drawing/Board";
import { type AppState, useApp } from "../../state";
import { configurator } from "../../../../data/vexa/origins.json";
import { signInReason } from "./records";
import { type LayoutStore, layoutStore } from "./store";

// Where the configurator hands out the codes that sign this app in.
export const signInCodePage = `${configurator}/account/sign-in-code`;

function SignInPanel(props: { state: AppState }) {
  const { state } = props;
  const [opened, setOpened] = useState(false);
  const [phrase, setPhrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const open = () => {
    setOpened(true);
    void openExternal(signInCodePage);
  };
  const submit = (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    void cmd.vexaSignIn(phrase).then((r) => {
      setBusy(false);
      if (!r) return;
      if (r.ok) state.vexaAccount.value = r.value;
      else setError(r.error);
    });
  };
  return (
    <section class="page vexa-sign-in-page">
      <div class="vexa-sign-in" role="region" aria-labelledby="vexa-sign-in-title">
        <h1 id="vexa-sign-in-title" class="vexa-sign-in-title">
          Sign in to Vexa
        </h1>
        <p class="vexa-sign-in-reason">{signInReason(state.vexaAccount.value)}</p>
        {!opened ? (
          <button type="button" class="button button-primary" onClick={open}>
            Open Vexa
          </button>
        ) : (
          <>
            <p>Copy the code Vexa shows you and paste it here.</p>
            <form class="vexa-sign-in-form" onSubmit={submit}>
              <input
                type="text"
                aria-label="Vexa sign-in code"
                autocomplete="off"
                value={phrase}
                onInput={(e) => setPhrase((e.target as HTMLInputElement).value)}
              />
              <button type="submit" class="button button-primary" disabled={busy}>
                {busy ? "Signing in…" : "Sign in"}
              </button>
              <button type="button" class="button button-ghost" onClick={open}>
                Open Vexa again
              </button>
            </form>
            {error !== null && (
              <p class="vexa-sign-in-error" role="alert">
                {error}
              </p>
            )}
          </>
        )}
      </div>
    </section>
  );
}

function Failure(props: { store: LayoutStore }) {
  const failure = props.store.failure.value;
  const [dismissed, setDismissed] = useState<object | null>(null);
  if (!failure || failure.private || dismissed === failure) return null;
  return (
    <div class="notice is-alert" role="alert">
      <p>
        <strong>Couldn't get this layout from Vexa: </strong>
        <span class="notice-detail">{failure.text}</span>
      </p>
      <button type="button" class="button button-ghost" onClick={() => setDismissed(failure)}>
        Dismiss
      </button>
    </div>
  );
}

export function LayoutView() {
  const state = useApp();
  const store = layoutStore(state);
  const views = useComputed<KeyView[]>(() =>
    store.records.value.map((r) => (r.icon ? { ...r, picture: store.picture(r.icon) } : r)),
  );
  if (store.failure.value?.private) return <SignInPanel state={state} />;
  const geometry = store.geometry.value;
  const layout = store.layout.value;
  const layers = layout?.revision.layers ?? [];
  const keyboardLayer = store.keyboardLayer.value;
  const metadataFailure = state.metadataFailure.value;
  return (
    <section class="page page-full page-board">
      <header class="page-header">
        <h1>{layout?.title || "Live layout"}</h1>
      </header>
      {metadataFailure !== null && (
        <p class="note note-alert">
          Legends unavailable: {metadataFailure}
        </p>
      )}
      <Failure store={store} />
      <Board
        geometry={geometry}
        keys={views.value}
        held={store.held}
        mode="layout"
        status={{ battery: store.battery.value, trrs: store.trrs.value }}
      />
      {layers.length > 0 && (
        <LayerBar
          layers={layers.map((l) => ({ title: l.title, colour: l.color ?? "" }))}
          keyboardLayer={keyboardLayer}
          preview={store.shown.value}
          mode="layout"
          onPick={(i) => (store.preview.value = i === keyboardLayer ? null : i)}
        />
      )}
    </section>
  );
}

export default LayoutView;
