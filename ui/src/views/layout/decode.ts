// The layout reply of get_layout, read field by field into the generated types.
import { arr, bool, type Decoder, num, obj, opt, str, u32 } from "../../bridge/decode";
import type {
  KeyStep,
  Layer,
  Layout,
  Macro,
  MacroStep,
  Modifiers,
  Revision,
  Tag,
  VexaKey,
} from "../../bridge/generated";

const modifiers = obj<Modifiers>({
  leftCtrl: bool,
  leftShift: bool,
  leftAlt: bool,
  leftGui: bool,
  rightCtrl: bool,
  rightShift: bool,
  rightAlt: bool,
  rightGui: bool,
});

const macroStep = obj<MacroStep>({ code: str, delay: opt(u32), modifiers: opt(modifiers) });
const macro = obj<Macro>({ name: opt(str), keys: arr(macroStep), applyAlt: bool, endEnter: bool });

const keyStep = obj<KeyStep>({
  code: str,
  color: opt(str),
  layer: opt(u32),
  macro: opt(macro),
  modifiers: opt(modifiers),
  description: opt(str),
});

const vexaKey = obj<VexaKey>({
  tap: opt(keyStep),
  hold: opt(keyStep),
  doubleTap: opt(keyStep),
  tapHold: opt(keyStep),
  customLabel: opt(str),
  aurelColor: opt(str),
  icon: opt(str),
  emoji: opt(str),
  tappingTerm: opt(num),
});

const layer = obj<Layer>({
  hashId: opt(str),
  builtIn: opt(str),
  position: num,
  title: str,
  color: opt(str),
  keys: arr(vexaKey),
});

const revision = obj<Revision>({
  hashId: opt(str),
  title: opt(str),
  createdAt: opt(str),
  model: str,
  qmkVersion: opt(str),
  qmkUptodate: opt(bool),
  hasDeletedLayers: bool,
  md5: opt(str),
  hexUrl: opt(str),
  zipUrl: opt(str),
  layers: arr(layer),
});

const tag = obj<Tag>({ id: opt(str), hashId: opt(str), name: str });

export const layoutDecoder: Decoder<Layout> = obj<Layout>({
  hashId: opt(str),
  title: str,
  geometry: opt(str),
  privacy: bool,
  tags: arr(tag),
  lastRevisionCompiled: bool,
  isLatestRevision: bool,
  revision,
});
