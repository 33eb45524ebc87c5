#!/usr/bin/python3
"""The wireless keyboard's halves as SMP servers: MCUboot's two slots behind the MCUmgr groups.

Written from the public MCUmgr/SMP documents (the 8-byte header, OS group 0, image group 1) and the
MCUboot image format and swap rules, plus the maker's update-session group 67 (its refusals in
group 66). The left half is the one the host reaches; with "--right" the right half stands behind
the left half's relay route, and the left half's update session follows both. The test process
drives it over stdin/stdout with length-prefixed messages: one kind byte, a 4-byte big-endian
length, then the body.

  host -> board  'F' an SMP frame for the left half    'R' one through the relay to the right half
                 'T' the test clock's time: 8 bytes, big-endian milliseconds (no answer)
                 'J' a JSON command ("half": "right" acts on the right half)
  board -> host  'F' one chunk the board sends (any number, in order), then 'E' with JSON
                 {"errors": [...], "drop": bool} for that frame (drop: the board's end of the link
                 went away, as when the left half restarts); 'J' the JSON answer to a command

The update session (group 67 on the left half): a declaration names the four hashes and the
version; it is answered with the session's state, and the same declaration again with the current
state. "next" is 1 while the right half does not run its declared image (with "redo": until it has
restarted into it), 2 once it does and the left half does not yet, 3 when nothing is left, 0 with
no session. "rtag" is the first "rtag_len" bytes (8) of the hash the right half runs, while the
board can read the right half's state ("rseen"); "rdone" says the right half runs its declared
image, confirmed. A restart of the left half ends the session; the close (id 2) ends it too.
While a session is open and guarded, an upload whose "sha" is not the declared one is refused
(66/12), and the left half's before the right half runs its image (66/13).

A restarted half may stay away for a while (knob "away"): the right half's requests are then
answered by the left half with 66/9 (the right half could not be reached), and the left half's
link drops. A half that never comes back ("after_reset": "never"): the right half the same, the
left half silent. The command "away" sends a half away at once, without a restart (out of range).

Every request is recorded with its header, its keys in order and the test clock's time it came at
("at", milliseconds; null until the test tells the time); a payload that is not exactly what
cbor2 writes for the same item is an error the test side reports as a failure. Answers are written
with cbor2 (the image listing in indefinite-length containers, as the boards write it).

Knobs (one dict, set with {"cmd": "knobs", "set": {...}}, a null value removes one):
  split: n            each answer frame goes out in chunks of n bytes
  merge: true         all frames of one answer go out as one chunk (with "twice": the answer twice)
  twice: true         the answer goes out twice
  stale: true         a copy of the answer with the previous sequence number goes first
  op5: true           answers carry op 5; "other": an op-5 frame on the previous sequence number goes
                      first, then the answer as usual
  wrong_group: true   answers carry the request's group + 1
  silent_request: n   no answer to the n-th request (counted from 1)
  silent_above: n     no answer to a request frame longer than n bytes
  off: {"mode": "repeat"|"back"|"past"|"absent", "times": k, "from": o}   the next k upload
                      answers to chunks at offset o or later
  cut: {"key": k, "breaks": n}   the listing cut after its last key k, then n break bytes
  error: {"group": g, "id": i, "form": "rc"|"err", "rc": n, "err_group": eg, "times": k}
  reset_unanswered: true   a reset restarts the board without answering
  reject: true        the first chunk of an upload is refused as not MCUboot's
  drop_upload: true   a finished upload is thrown away, slot 1 left empty (an image MCUboot refuses)
  slot1_hash: hex     the listing shows this hash for slot 1
  listing: "none"|"not_array"  the listing without "images", or with "images" not an array
  omit: [keys]        the update-session answers leave these keys out
  lose_mark: true     the next image-state write takes effect, its answer is lost
  after_reset: "old"|"never"   a restart ignores the test mark / the board never comes back
  rate: bytes per second       answers are paced (for benchmarks only)
  buf_size, buf_count  the parameters answer (absent ones are left out when set to null)
  rtag: hex, rseen, guard, ttl, session_id   what the update session reports (over what the halves say)
  rtag_len: n         bytes of the right half's hash in "rtag"
  close_open: true    the close answers with the session still open, and keeps it
  expire: true        the next update-session request finds the session timed out (66/14)
  away: {"seconds": s} or {"requests": n}   after each restart the half is away for s seconds of
                      the test clock, or for the next n frames the keyboard takes (either route)
  confirm_fail: n     the next n confirms (image-state writes with "confirm" true) are refused
Knobs are per half; the update-session ones are the left half's.
"""
import hashlib
import json
import struct
import sys
import time

import cbor2

IMAGE_MAGIC = 0x96F3B83D
TLV_INFO_MAGIC = 0x6907
TLV_PROT_INFO_MAGIC = 0x6908
HASH_TYPES = {0x10: 32, 0x11: 48, 0x12: 64}


# --- MCUboot images ------------------------------------------------------------------------------

def read_header(image):
    """(header size, protected TLV size, image size, (major, minor, revision, build)) or None."""
    if len(image) < 32:
        return None
    magic, _load, hdr_size, prot_size, img_size, _flags = struct.unpack_from("<IIHHII", image, 0)
    if magic != IMAGE_MAGIC:
        return None
    return hdr_size, prot_size, img_size, struct.unpack_from("<BBHI", image, 20)


def tlv_hash(image):
    """The value of the image's hash TLV entry, walking the TLV areas after header and body."""
    header = read_header(image)
    if header is None:
        return None
    hdr_size, prot_size, img_size, _ = header
    pos = hdr_size + img_size
    if pos + 4 <= len(image) and struct.unpack_from("<H", image, pos)[0] == TLV_PROT_INFO_MAGIC:
        pos += prot_size
    if pos + 4 > len(image):
        return None
    magic, total = struct.unpack_from("<HH", image, pos)
    if magic != TLV_INFO_MAGIC:
        return None
    end = min(pos + total, len(image))
    entry = pos + 4
    while entry + 4 <= end:
        kind, length = struct.unpack_from("<HH", image, entry)
        if entry + 4 + length > len(image):
            return None
        if HASH_TYPES.get(kind) == length:
            return bytes(image[entry + 4:entry + 4 + length])
        entry += 4 + length
    return None


def version_text(image):
    header = read_header(image)
    if header is None:
        return ""
    major, minor, revision, build = header[3]
    text = "%d.%d.%d" % (major, minor, revision)
    return text + (".%d" % build if build else "")


def make_image(version=(1, 0, 0, 0), body=b"\x5a" * 64):
    """A small image in MCUboot's layout with its SHA-256 TLV entry."""
    header = struct.pack("<IIHHII", IMAGE_MAGIC, 0, 32, 0, len(body), 0) + struct.pack("<BBHI", *version)
    header = header.ljust(32, b"\0")
    digest = hashlib.sha256(header + body).digest()
    entry = struct.pack("<HH", 0x10, 32) + digest
    return header + body + struct.pack("<HH", TLV_INFO_MAGIC, 4 + len(entry)) + entry


# --- CBOR in the boards' indefinite form ---------------------------------------------------------

def indefinite(value):
    """Maps and lists with indefinite lengths (0xbf/0x9f ... 0xff); everything else as cbor2 writes it."""
    if isinstance(value, dict):
        return b"\xbf" + b"".join(cbor2.dumps(k) + indefinite(v) for k, v in value.items()) + b"\xff"
    if isinstance(value, list):
        return b"\x9f" + b"".join(indefinite(v) for v in value) + b"\xff"
    return cbor2.dumps(value)


# --- the board -----------------------------------------------------------------------------------

class Slot:
    def __init__(self, image, confirmed):
        self.image = image
        self.hash = tlv_hash(image) or b""
        self.version = version_text(image)
        self.confirmed = confirmed
        self.pending = False
        self.permanent = False


class Board:
    """One half: its slots, knobs and records. The left half also holds the update session."""

    def __init__(self, name, keyboard=None, side="left"):
        self.name = name
        self.keyboard = keyboard
        self.side = side
        self.slots = [Slot(make_image(body=name.encode() * 16), True), None]
        self.knobs = {}
        self.requests = []
        self.errors = []
        self.uploads = []   # finished uploads: length, whether "sha" matched, the TLV hash
        self.upload = None  # {"len", "sha", "data", "image"} while one is going on
        self.count = 0
        self.gone = False    # restarted and never came back
        self.session = None  # the declared update session
        self.next_session = 1
        self.restarts = 0
        self.away = None     # after a restart: {"until": ms} or {"requests": n}

    # Knobs that run out.
    def take(self, name):
        knob = self.knobs.get(name)
        if knob is None:
            return None
        times = knob.get("times", 1) if isinstance(knob, dict) else 1
        if times <= 1:
            del self.knobs[name]
        else:
            knob["times"] = times - 1
        return knob

    def error(self, text):
        self.errors.append(text)

    # --- framing ---

    def handle(self, frame):
        """The chunks to send back for one frame from the host."""
        self.count += 1
        if len(frame) < 8:
            self.error("a frame of %d bytes has no SMP header" % len(frame))
            return []
        op, flags, length, group, seq, cmd = struct.unpack_from(">BBHHBB", frame, 0)
        payload = bytes(frame[8:])
        record = {"op": op & 7, "version": (op >> 3) & 3, "flags": flags, "len": length, "group": group,
                  "seq": seq, "id": cmd, "keys": [], "frame": len(frame), "at": self.keyboard.now}
        self.requests.append(record)
        if length != len(payload):
            self.error("request %d: the header says %d payload bytes, %d came" % (self.count, length, len(payload)))
            return []
        try:
            body = cbor2.loads(payload)
        except Exception as e:  # noqa: BLE001 - any decoding failure is the test's failure
            self.error("request %d: unreadable CBOR: %s" % (self.count, e))
            return []
        if cbor2.dumps(body) != payload:
            self.error("request %d: payload %s is not written as cbor2 writes %r" % (self.count, payload.hex(), body))
        if not isinstance(body, dict):
            self.error("request %d: the payload is not a map" % self.count)
            body = {}
        record["keys"] = list(body.keys())
        record["body"] = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in body.items()
                          if k != "data"}
        if "data" in body and isinstance(body["data"], bytes):
            record["data"] = len(body["data"])

        if self.side == "right":
            left = self.keyboard.left
            if left.gone:
                return []
            if left.is_away():
                self.keyboard.dropped = True
                return []
        if self.gone or self.is_away():
            if self.side == "right":
                # The left half answers for a right half it cannot reach.
                return [self.frame((op & 7) + 1, group, seq, cmd, cbor2.dumps({"err": {"group": 66, "rc": 9}}))]
            if not self.gone:
                self.keyboard.dropped = True
            return []
        if self.knobs.get("silent_request") == self.count:
            return []
        above = self.knobs.get("silent_above")
        if above is not None and len(frame) > above:
            return []
        answer = self.answer(op & 7, group, cmd, body)
        if answer is None:
            return []
        out_op = 5 if self.knobs.get("op5") is True else (op & 7) + 1
        out_group = group + 1 if self.knobs.get("wrong_group") else group
        reply = self.frame(out_op, out_group, seq, cmd, answer)
        frames = [reply]
        if self.knobs.get("twice"):
            frames.append(reply)
        if self.knobs.get("stale"):
            frames.insert(0, self.frame(out_op, out_group, (seq - 1) & 0xFF, cmd, answer))
        if self.knobs.get("op5") == "other":
            frames.insert(0, self.frame(5, out_group, (seq - 1) & 0xFF, cmd, answer))
        rate = self.knobs.get("rate")
        if rate:
            time.sleep(sum(len(f) for f in frames) / rate)
        if self.knobs.get("merge"):
            frames = [b"".join(frames)]
        split = self.knobs.get("split")
        if split:
            frames = [f[i:i + split] for f in frames for i in range(0, len(f), split)]
        return frames

    @staticmethod
    def frame(op, group, seq, cmd, payload):
        return struct.pack(">BBHHBB", op | 0x08, 0, len(payload), group, seq, cmd) + payload

    # --- the groups ---

    def answer(self, op, group, cmd, body):
        """The answer's payload bytes, or None for no answer."""
        forced = self.knobs.get("error")
        if forced and forced.get("group") == group and forced.get("id") == cmd:
            self.take("error")
            rc = forced.get("rc", 1)
            if forced.get("form") == "err":
                err = {"group": forced["err_group"], "rc": rc} if "err_group" in forced else {"rc": rc}
                return cbor2.dumps({"err": err})
            return cbor2.dumps({"rc": rc})
        if group == 0:
            return self.os_group(cmd, body)
        if group == 1 and cmd == 0:
            return self.image_state(op, body)
        if group == 1 and cmd == 1 and op == 2:
            return self.upload_chunk(body)
        if group == 67 and cmd in (0, 2) and op == 2 and self.side == "left":
            return self.update_session(cmd, body)
        return cbor2.dumps({"rc": 8})

    def os_group(self, cmd, body):
        if cmd == 0:
            return cbor2.dumps({"r": body.get("d", "")})
        if cmd == 5:
            self.restart()
            if self.take("reset_unanswered"):
                return None
            return cbor2.dumps({})
        if cmd == 6:
            reply = {}
            for key, default in (("buf_size", 1024), ("buf_count", 4)):
                value = self.knobs.get(key, default)
                if value is not None:
                    reply[key] = value
            return cbor2.dumps(reply)
        return cbor2.dumps({"rc": 8})

    def listing(self):
        images = []
        for number, slot in enumerate(self.slots):
            if slot is None:
                continue
            shown = slot.hash
            if number == 1 and self.knobs.get("slot1_hash"):
                shown = bytes.fromhex(self.knobs["slot1_hash"])
            images.append({"image": 0, "slot": number, "version": slot.version, "hash": shown,
                           "bootable": bool(slot.hash), "pending": slot.pending,
                           "confirmed": number == 0 and slot.confirmed, "active": number == 0,
                           "permanent": slot.permanent})
        form = self.knobs.get("listing")
        if form == "none":
            return cbor2.dumps({"splitStatus": 0})
        if form == "not_array":
            return cbor2.dumps({"images": {"slot": 0}})
        encoded = indefinite({"images": images, "splitStatus": 0})
        cut = self.knobs.get("cut")
        if cut:
            key = cbor2.dumps(cut["key"])
            at = encoded.rfind(key)
            if at < 0:
                self.error("the listing has no key %r to cut after" % cut["key"])
            else:
                encoded = encoded[:at + len(key)] + b"\xff" * cut.get("breaks", 0)
        return encoded

    def image_state(self, op, body):
        if op == 0:
            return self.listing()
        want = body.get("hash")
        confirm = bool(body.get("confirm", False))
        primary, secondary = self.slots
        if confirm and self.knobs.get("confirm_fail"):
            self.knobs["confirm_fail"] -= 1
            return cbor2.dumps({"err": {"group": 1, "rc": 24}})
        if confirm and (want is None or want == primary.hash):
            primary.confirmed = True
        elif secondary is not None and want == secondary.hash and secondary.hash:
            secondary.pending = True
            secondary.permanent = confirm
        else:
            return cbor2.dumps({"rc": 3})
        if self.take("lose_mark"):
            return None
        return self.listing()

    def upload_chunk(self, body):
        off = body.get("off")
        data = body.get("data")
        if not isinstance(off, int) or not isinstance(data, bytes):
            return cbor2.dumps({"rc": 3})
        if off == 0:
            if self.knobs.get("reject") or not data.startswith(struct.pack("<I", IMAGE_MAGIC)):
                return cbor2.dumps({"err": {"group": 1, "rc": 8}})
            total, sha = body.get("len"), body.get("sha")
            refused = self.guarded_refusal(sha)
            if refused:
                return cbor2.dumps({"err": {"group": 66, "rc": refused}})
            held = self.upload
            if not (held and held["sha"] == sha and held["len"] == total and sha is not None):
                self.upload = {"len": total, "sha": sha, "data": b"", "image": body.get("image", 0)}
        if self.upload is None:
            return cbor2.dumps({"rc": 6})
        up = self.upload
        knob = self.knobs.get("off")
        mode = None
        if knob and off >= knob.get("from", 0):
            mode = self.take("off")["mode"]
        if mode == "repeat":
            return cbor2.dumps({"rc": 0, "off": off})
        if mode == "past":
            return cbor2.dumps({"rc": 0, "off": up["len"] + 1})
        if mode == "back":
            up["data"] = up["data"][:max(0, off - len(data))]
            return cbor2.dumps({"rc": 0, "off": len(up["data"])})
        if off == len(up["data"]) and off < up["len"]:
            up["data"] += data[:up["len"] - off]
        if len(up["data"]) >= up["len"]:
            self.finish_upload()
        reply = {"rc": 0} if mode == "absent" else {"rc": 0, "off": len(up["data"])}
        return cbor2.dumps(reply)

    def finish_upload(self):
        up = self.upload
        image = up["data"]
        sha_ok = up["sha"] == hashlib.sha256(image).digest()
        self.uploads.append({"len": len(image), "sha_ok": sha_ok, "hash": (tlv_hash(image) or b"").hex(),
                             "sha": hashlib.sha256(image).hexdigest()})
        self.slots[1] = None if self.take("drop_upload") else Slot(image, False)
        self.upload = dict(up, done=True)

    def restart(self):
        self.restarts += 1
        if self.side == "left":
            self.session = None
        elif self.keyboard.left.session is not None:
            self.keyboard.left.session["rbooted"] = True
        after = self.knobs.get("after_reset")
        if after == "never":
            self.gone = True
            return
        self.go_away(self.knobs.get("away"))
        primary, secondary = self.slots
        if secondary is not None and secondary.pending and after != "old":
            permanent = secondary.permanent
            self.slots = [secondary, primary]
            secondary.pending = secondary.permanent = False
            secondary.confirmed = permanent
            primary.confirmed = False
        elif not primary.confirmed and secondary is not None:
            # A test boot that was never confirmed: back to the image that ran before.
            self.slots = [secondary, primary]
            secondary.confirmed = True
            primary.confirmed = False
        elif secondary is not None:
            secondary.pending = secondary.permanent = False

    def confirm(self, want):
        primary = self.slots[0]
        if want is None or want == primary.hash:
            primary.confirmed = True
            return True
        return False

    # --- away after a restart ---

    def go_away(self, away):
        """Away from now on: {"seconds": s} of the test clock, or {"requests": n} frames."""
        if away and "seconds" in away:
            self.away = {"until": (self.keyboard.now or 0) + away["seconds"] * 1000}
        elif away and "requests" in away:
            self.away = {"requests": away["requests"]}

    def is_away(self):
        away = self.away
        if away is None:
            return False
        if "until" in away and self.keyboard.now is not None and self.keyboard.now >= away["until"]:
            self.away = None
            return False
        return True

    def count_frame(self):
        """A frame reached the keyboard: one fewer for a half away for a number of them."""
        if self.away is not None and "requests" in self.away:
            if self.away["requests"] <= 0:
                self.away = None
            else:
                self.away["requests"] -= 1

    # --- the update session (group 67, on the left half) ---

    def session_state(self):
        s = self.session
        right = self.keyboard.right if self.keyboard else None
        seen = right is not None and not right.gone and not right.is_away()
        forced_tag = self.knobs.get("rtag")
        if forced_tag is not None:
            tag = bytes.fromhex(forced_tag)
        elif seen:
            tag = right.slots[0].hash[:self.knobs.get("rtag_len", 8)]
        else:
            tag = None
        reply = {"ver": s["ver"] if s else "", "lhash": self.slots[0].hash}
        if tag is not None:
            reply["rtag"] = tag
        ldone = bool(s) and self.slots[0].hash[:32] == s["lslot"]
        if right is None or forced_tag is not None:
            right_runs = bool(s) and tag is not None and s["rslot"].startswith(tag)
            rdone = right_runs
        else:
            right_runs = bool(s) and seen and right.slots[0].hash[:32] == s["rslot"]
            rdone = right_runs and right.slots[0].confirmed
        redo = bool(s) and s["redo"]
        if not s:
            step = 0
        elif not right_runs or (redo and not s.get("rbooted")):
            step = 1
        elif not ldone or redo:
            step = 2
        else:
            step = 3
        reply.update({"next": step, "id": s["id"] if s else 0, "ttl": self.knobs.get("ttl", 120) if s else 0,
                      "open": bool(s), "ldone": ldone, "rdone": rdone,
                      "rseen": self.knobs.get("rseen", seen if right is not None else True),
                      "guard": self.knobs.get("guard", True)})
        for key in self.knobs.get("omit", []):
            reply.pop(key, None)
        return reply

    def guarded_refusal(self, sha):
        """The group-66 code refusing an upload that the open, guarded session does not allow."""
        left = self.keyboard.left if self.keyboard else self
        s = left.session
        if s is None or not left.knobs.get("guard", True):
            return None
        if sha != (s["lup"] if self.side == "left" else s["rup"]):
            return 12
        if self.side == "left" and left.session_state().get("next") == 1:
            return 13
        return None

    def update_session(self, cmd, body):
        if self.session is not None and self.take("expire"):
            self.session = None
            return cbor2.dumps({"err": {"group": 66, "rc": 14}})
        if cmd == 0:
            wanted = {k: body.get(k) for k in ("lslot", "lup", "rslot", "rup", "ver")}
            if not all(isinstance(wanted[k], bytes) for k in ("lslot", "lup", "rslot", "rup")):
                return cbor2.dumps({"err": {"group": 66, "rc": 17}})
            redo = body.get("redo") is True
            if self.session is None or self.session["redo"] != redo or \
                    any(self.session[k] != v for k, v in wanted.items()):
                number = self.knobs.get("session_id", self.next_session)
                self.next_session = number + 1
                self.session = dict(wanted, id=number, redo=redo)
            return cbor2.dumps(self.session_state())
        wanted = body.get("id")
        if self.session is None or self.session["id"] != wanted:
            return cbor2.dumps({"err": {"group": 66, "rc": 11}})
        state = self.session_state()
        if self.knobs.get("close_open"):
            return cbor2.dumps(state)
        self.session = None
        if "open" in state:
            state["open"] = False
        return cbor2.dumps(state)

    # --- commands from the test ---

    def command(self, c):
        name = c.get("cmd")
        if name == "knobs":
            for k, v in c.get("set", {}).items():
                if v is None and k not in ("buf_size", "buf_count"):
                    self.knobs.pop(k, None)
                else:
                    self.knobs[k] = v
            return {}
        if name == "records":
            return {"requests": self.requests, "errors": self.errors, "uploads": self.uploads}
        if name == "state":
            return {"slots": [None if s is None else {"hash": s.hash.hex(), "version": s.version,
                                                      "confirmed": s.confirmed, "pending": s.pending,
                                                      "permanent": s.permanent, "sha": hashlib.sha256(s.image).hexdigest()}
                              for s in self.slots],
                    "restarts": self.restarts, "gone": self.gone, "away": self.is_away(),
                    "session": None if self.session is None else self.session["id"]}
        if name == "install":
            image = bytes.fromhex(c["image"])
            self.slots[c.get("slot", 0)] = Slot(image, c.get("confirmed", c.get("slot", 0) == 0))
            return {"hash": tlv_hash(image).hex() if tlv_hash(image) else ""}
        if name == "hold":
            image = bytes.fromhex(c["image"])
            self.upload = {"len": len(image), "sha": hashlib.sha256(image).digest(), "data": image[:c["upto"]],
                           "image": 0}
            return {}
        if name == "mark":
            secondary = self.slots[1]
            if secondary is None:
                return {"error": "no image in slot 1 to mark"}
            secondary.pending = True
            secondary.permanent = bool(c.get("permanent", False))
            return {}
        if name == "confirm":
            return {"ok": self.confirm(bytes.fromhex(c["hash"]) if c.get("hash") else None)}
        if name == "restart":
            self.restart()
            return {}
        if name == "away":
            self.go_away(c)
            return {}
        if name == "wake":
            self.gone = False
            self.away = None
            return {}
        if name == "hash":
            value = tlv_hash(bytes.fromhex(c["image"]))
            return {"hash": value.hex() if value else None}
        return {"error": "unknown command %r" % name}


class Keyboard:
    """The left half, and with `right` the right half behind its relay route."""

    def __init__(self, name, right):
        self.now = None        # the test clock's milliseconds, once told
        self.dropped = False   # the frame being handled dropped the link
        self.left = Board(name, self, "left")
        self.right = Board(name + "-right", self, "right") if right else None

    def halves(self):
        return [h for h in (self.left, self.right) if h is not None]

    def handle(self, half, frame):
        """The chunks answering one frame, and whether the link dropped."""
        self.dropped = False
        for h in self.halves():
            h.count_frame()
        if half is None:
            self.left.error("a frame for the right half, which this board does not have")
            return [], False
        return half.handle(frame), self.dropped

    def command(self, c):
        half = self.right if c.get("half") == "right" else self.left
        if half is None:
            return {"error": "this board has no right half"}
        return half.command(c)


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        piece = stream.read(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def send(stream, kind, body):
    stream.write(kind + struct.pack(">I", len(body)) + body)


def main():
    args = [a for a in sys.argv[1:] if a != "--right"]
    keyboard = Keyboard(args[0] if args else "board", "--right" in sys.argv[1:])
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = read_exact(inp, 5)
        if head is None:
            return
        body = read_exact(inp, struct.unpack(">I", head[1:])[0])
        if body is None:
            return
        kind = head[:1]
        if kind in (b"F", b"R"):
            half = keyboard.left if kind == b"F" else keyboard.right
            before = [len(h.errors) for h in keyboard.halves()]
            chunks, dropped = keyboard.handle(half, body)
            for chunk in chunks:
                send(out, b"F", chunk)
            errors = [e for h, n in zip(keyboard.halves(), before) for e in h.errors[n:]]
            send(out, b"E", json.dumps({"errors": errors, "drop": dropped}).encode())
        elif kind == b"T":
            keyboard.now = int.from_bytes(body, "big")
        elif kind == b"J":
            try:
                answer = keyboard.command(json.loads(body))
            except Exception as e:  # noqa: BLE001 - a bad command is reported back to the test
                answer = {"error": "%s: %s" % (type(e).__name__, e)}
            send(out, b"J", json.dumps(answer).encode())
        else:
            keyboard.left.error("unknown message kind %r" % kind)
        out.flush()


if __name__ == "__main__":
    main()
