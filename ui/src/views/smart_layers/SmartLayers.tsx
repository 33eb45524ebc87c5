// The smart layers page: links a layer of the connected keyboard's layout to a desktop application,
// lists the links, marks the one whose application has the focus, and says when the desktop cannot
// report the focused application.
import { type ReadonlySignal, useComputed, useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { hasBridge } from "../../bridge";
import * as cmd from "../../bridge/commands";
import { convertFileSrc } from "../../bridge/files";
import type { AppInfo, Layout, SmartLayerLink } from "../../bridge/generated";
import { useApp } from "../../state";
import { layoutStore } from "../layout/store";
import {
  emptyAppsText,
  filterApps,
  filterLayers,
  initials,
  knownApps,
  layerLabel,
  layerList,
  linkLayerName,
  readSource,
  type Source,
  writeSource,
} from "./logic";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function AppPicture(props: { app: AppInfo | undefined; name: string }) {
  const failed = useSignal(false);
  const path = props.app?.icon?.path;
  if (path && !failed.value) {
    return <img class="app-icon" src={convertFileSrc(path)} alt="" loading="lazy" onError={() => (failed.value = true)} />;
  }
  return (
    <span class="app-icon app-icon-initials" aria-hidden="true">
      {initials(props.name)}
    </span>
  );
}

// A button with a menu below it; a press anywhere outside closes the menu.
function Dropdown(props: {
  label: string;
  open: boolean;
  onToggle: () => void;
  onClose: () => void;
  filter?: { placeholder: string; value: string; onInput: (text: string) => void } | undefined;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const { open, onClose } = props;
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open, onClose]);
  return (
    <div class="smart-dropdown" ref={box}>
      <button
        type="button"
        class={`select select-button${open ? " is-open" : ""}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={props.onToggle}
      >
        {props.label}
      </button>
      {open && (
        <div class="smart-menu">
          {props.filter && (
            <input
              type="text"
              class="input smart-filter"
              placeholder={props.filter.placeholder || "Filter"}
              aria-label={props.filter.placeholder || "Filter"}
              value={props.filter.value}
              onInput={(e) => props.filter?.onInput((e.currentTarget as HTMLInputElement).value)}
            />
          )}
          {props.children}
        </div>
      )}
    </div>
  );
}

// `layout` stands in for the live layout view's layout in tests.
export function SmartLayersView(props: { layout?: ReadonlySignal<Layout | null> }) {
  const state = useApp();
  const layout = props.layout ?? layoutStore(state).layout;
  const source = useSignal<Source>(readSource(storage()));
  const running = useSignal<AppInfo[] | null>(null);
  const runningSupported = useSignal(true);
  const selectedLayer = useSignal<number | null>(null);
  const selectedApp = useSignal<AppInfo | null>(null);
  const layerMenu = useSignal(false);
  const appMenu = useSignal(false);
  const layerFilter = useSignal("");
  const appFilter = useSignal("");

  const layers = useComputed(() => layerList(layout.value));
  const sourceList = useComputed(() => (source.value === "Installed" ? state.apps.value : (running.value ?? [])));
  const loading = useComputed(() => source.value === "Running" && running.value === null);
  const known = useComputed(() => knownApps(state.apps.value, running.value));

  const askRunning = () => {
    void cmd.listRunningApps().then((list) => {
      if (list === undefined) return;
      if (list === null) {
        runningSupported.value = false;
        running.value = [];
      } else {
        running.value = list;
      }
    });
  };
  const applySettings = (s: Awaited<ReturnType<typeof cmd.getSettings>>) => {
    if (s) state.smartLayers.value = s.smart_layers;
  };

  useEffect(() => {
    void cmd.getSettings().then(applySettings);
    askRunning();
  }, []);

  const chooseSource = (next: Source) => {
    source.value = next;
    writeSource(storage(), next);
    if (next === "Running") askRunning();
  };
  const toggleAppMenu = () => {
    const opening = !appMenu.value;
    appMenu.value = opening;
    if (opening && source.value === "Running") askRunning();
  };
  const connect = () => {
    const layer = selectedLayer.value;
    const app = selectedApp.value;
    if (layer === null || !app) return;
    selectedApp.value = null;
    void cmd.linkSmartLayer(layer, app.id, app.name).then(applySettings);
  };

  const settings = state.smartLayers.value;
  const layerOptions = filterLayers(layers.value, layerFilter.value);
  const appOptions = filterApps(sourceList.value, appFilter.value);
  const tracking = state.tracking.value;
  // Following the focused window takes the desktop app; a page only shows what it would do.
  const desktop = hasBridge();
  const focused = state.activeApp.value;

  return (
    <section class="page smart-layers">
      <header class="smart-header">
        <h1 class="smart-title">Welcome to smart layers</h1>
      </header>
      <p class="smart-lede">
        Corvane can automatically switch your layers according to the currently
        active window. Link layers to installed or running applications to enable
        this feature.
      </p>
      <label class={`smart-enable${settings.enabled ? " is-on" : ""}`}>
        <span class="smart-enable-label">Turn on smart layers</span>
        <input
          type="checkbox"
          class="switch"
          role="switch"
          checked={settings.enabled}
          disabled={!desktop}
          onChange={(e) => {
            const box = e.currentTarget as HTMLInputElement;
            const wanted = box.checked;
            box.checked = settings.enabled;
            void cmd.setSmartLayersEnabled(wanted).then(applySettings);
          }}
        />
      </label>
      <div class="smart-picker">
        <Dropdown
          label={layerLabel(selectedLayer.value, layers.value)}
          open={layerMenu.value}
          onToggle={() => (layerMenu.value = !layerMenu.value)}
          onClose={() => (layerMenu.value = false)}
          filter={
            layers.value.length > 6
              ? { placeholder: "Filter layers", value: layerFilter.value, onInput: (t) => (layerFilter.value = t) }
              : undefined
          }
        >
          <ul class="smart-options" role="listbox" aria-label="Layers">
            {layerOptions.map((l) => (
              <li
                key={l.index}
                role="option"
                class="smart-option"
                tabIndex={0}
                aria-selected={selectedLayer.value === l.index}
                onClick={() => {
                  selectedLayer.value = l.index;
                  layerMenu.value = false;
                }}
                onKeyDown={(e) => {
                  if (e.key !== "Enter" && e.key !== " ") return;
                  e.preventDefault();
                  selectedLayer.value = l.index;
                  layerMenu.value = false;
                }}
              >
                <span class="chip-index">{l.index}</span>
                <span class="smart-option-name">{l.title}</span>
              </li>
            ))}
          </ul>
        </Dropdown>
        <Dropdown
          label={selectedApp.value?.name ?? "Select Program"}
          open={appMenu.value}
          onToggle={toggleAppMenu}
          onClose={() => (appMenu.value = false)}
          filter={{ placeholder: "Filter applications", value: appFilter.value, onInput: (t) => (appFilter.value = t) }}
        >
          <div class="smart-source" role="group" aria-label="Applications to choose from">
            {(["Installed", "Running"] as const).map((s) => (
              <button
                key={s}
                type="button"
                class="button button-ghost"
                aria-pressed={source.value === s ? "true" : "false"}
                disabled={s === "Running" && !runningSupported.value}
                title={s === "Running" && !runningSupported.value ? "Not available on this system yet" : undefined}
                onClick={() => chooseSource(s)}
              >
                {s}
              </button>
            ))}
          </div>
          {appOptions.length > 0 ? (
            <ul class="smart-options" role="listbox" aria-label="Applications">
              {appOptions.map((a) => {
                const choose = () => {
                  selectedApp.value = a;
                  appMenu.value = false;
                };
                return (
                  <li
                    key={a.id}
                    role="option"
                    class="smart-option"
                    tabIndex={0}
                    aria-selected={selectedApp.value?.id === a.id}
                    onClick={choose}
                    onKeyDown={(e) => {
                      if (e.key !== "Enter" && e.key !== " ") return;
                      e.preventDefault();
                      choose();
                    }}
                  >
                    <AppPicture app={a} name={a.name} />
                    <span class="smart-option-name">{a.name}</span>
                  </li>
                );
              })}
            </ul>
          ) : (
            <p class="smart-empty">{emptyAppsText(loading.value, appFilter.value, source.value)}</p>
          )}
        </Dropdown>
        <button
          type="button"
          class="button button-primary"
          disabled={selectedLayer.value === null || !selectedApp.value}
          onClick={connect}
        >
          Connect
        </button>
      </div>
      <hr class="smart-rule" />
      <h2 class="smart-section">Linked layers</h2>
      {settings.links.length === 0 ? (
        <p class="smart-none">No linked layers</p>
      ) : (
        <ul class="smart-links">
          {settings.links.map((link) => (
            <LinkedEntry
              key={link.app}
              link={link}
              layerName={linkLayerName(link.layer, layers.value)}
              app={known.value.find((a) => a.id === link.app)}
              active={focused !== null && link.app === focused}
              onUnlink={() => void cmd.unlinkSmartLayer(link.app).then(applySettings)}
            />
          ))}
        </ul>
      )}
      {!desktop && (
        <div class="status status-muted">
          <p class="status-title">Smart layers need the desktop app.</p>
        </div>
      )}
      {desktop && tracking === null && (
        <div class="status status-muted">
          <p class="status-title">Checking active app tracking…</p>
        </div>
      )}
      {tracking !== null && "Unavailable" in tracking && (
        <div class="status status-alert">
          <p class="status-title">Active app tracking unavailable</p>
          <p class="status-detail">{tracking.Unavailable.reason}</p>
        </div>
      )}
    </section>
  );
}

function LinkedEntry(props: {
  link: SmartLayerLink;
  layerName: string;
  app: AppInfo | undefined;
  active: boolean;
  onUnlink: () => void;
}) {
  const shown = props.link.name ?? props.link.app;
  return (
    <li class={`smart-link${props.active ? " is-active" : ""}`}>
      <span class="badge">{props.layerName}</span>
      <AppPicture app={props.app} name={shown} />
      <span class="smart-option-name">{shown}</span>
      <button
        type="button"
        class="button button-ghost"
        onClick={props.onUnlink}
      >
        Unlink
      </button>
    </li>
  );
}
