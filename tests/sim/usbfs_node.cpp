/*
 * Serves a simulated USB device's usbfs node by answering umockdev's ioctl callbacks with a
 * UsbModel's replies. The constructor attaches the ioctl handler before it adds the sysfs record.
 * Asynchronous transfers go submit → urbs_ → reap: control and bulk OUT URBs are answered when
 * submitted, while bulk IN URBs ask the model again on each reap. Synchronous USBDEVFS_CONTROL
 * shares answer() with control URBs, and a transfer the model holds is ended later by finish_held
 * from the model's thread. mutex_ guards urbs_, held_, next_id_ and unplugged_ and is taken by
 * handle_ioctl and finish_held, while unplug ends everything pending before it removes the sysfs
 * tree.
 */
#include "sim/usbfs_node.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Little-endian, as USB descriptors store words: 0x0200 pushes 0x00, then 0x02.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Upper case: umockdev reads a node's contents only so.
std::string hex(const Bytes& bytes) {
  // Two digits per byte, so {0x12, 0xAB} gives "12AB"; buf's four chars fit two digits and the
  // terminating NUL.
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// The resolved data is a local copy of the client's struct; changes made through this reference
// reach the client only when its ioctl completes.
usbdevfs_urb& urb_of(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// Writes `size` bytes into the client's structure behind the ioctl argument and completes with 0.
void reply_struct(UMockdevIoctlClient* client, const void* value, size_t size) {
  GError* err = nullptr;
  // Any failure to map the argument is reported to the client as EFAULT, and the GError is freed.
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &err);
  if (!data) {
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  std::memcpy(data->data, value, size);
  g_object_unref(data);
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace

// Emits the 18-byte device descriptor (bLength 18, type 1) followed by the configuration
// descriptor and its interfaces and endpoints.
Bytes usb_descriptors(const UsbSpec& usb, const std::vector<UsbInterface>& interfaces) {
  Bytes d{18, 1};
  put16(d, 0x0200);           // bcdUSB
  d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol per interface; bMaxPacketSize0
  put16(d, usb.vid);
  put16(d, usb.pid);
  put16(d, usb.release);      // bcdDevice
  // String indexes 1 and 2 are always present; iSerialNumber is 0 unless the spec has a serial.
  // The final 1 is bNumConfigurations.
  d.insert(d.end(), {1, 2, static_cast<uint8_t>(usb.serial ? 3 : 0), 1});

  Bytes body;
  uint8_t count = 0;
  for (const auto& i : interfaces) {
    // bNumInterfaces counts only alternate 0, so that alternates of one interface are not counted
    // twice: interface 0 with alternates 0 and 1, plus interface 1 alternate 0, gives 2.
    if (i.alternate == 0) ++count;
    body.insert(body.end(), {9, 4, i.number, i.alternate, static_cast<uint8_t>(i.endpoints.size()), i.interface_class,
                             i.interface_subclass, i.interface_protocol, i.name_index});
    body.insert(body.end(), i.extra.begin(), i.extra.end());
    for (const auto& e : i.endpoints) {
      body.insert(body.end(), {7, 5, e.address, e.attributes});
      put16(body, e.max_packet);
      body.push_back(0);  // bInterval
    }
  }
  Bytes config{9, 2};
  // wTotalLength covers the configuration header and the body: one interface with two endpoints
  // gives 9 + 9 + 2·7 = 32.
  put16(config, static_cast<uint16_t>(9 + body.size()));
  // bMaxPower is in 2 mA units, so 50 means 100 mA.
  config.insert(config.end(), {count, 1, 0, 0x80, 50});  // bConfigurationValue 1, bus powered, 100 mA
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

Bytes usb_string_descriptor(std::string_view text) {
  // Each ASCII char becomes one little-endian UTF-16 unit; "Vendor Device" (13 chars) gives
  // bLength 28.
  Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) put16(d, static_cast<uint8_t>(c));
  return d;
}

// A single language ID, 0x0409, stored low byte first.
Bytes usb_language_ids() { return {4, 3, 0x09, 0x04}; }

UsbfsNode::UsbfsNode(Testbed& tb, UsbSpec usb, Bytes descriptors, UsbModel& model)
    : tb_(tb), usb_(std::move(usb)), model_(model) {
  char node[32];
  // %03u pads the numbers as usbfs does: bus 3, devnum 7 gives bus/usb/003/007.
  std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", usb_.bus, usb_.devnum);
  devnode_ = std::string("/dev/") + node;

  // The handler comes first: a listener may open the node on its "add".
  handler_ = umockdev_ioctl_base_new();
  // Every callback reaches handle_ioctl through gate_; the destructor closes gate_ before anything
  // else is released.
  gate_.route(handler_, "handle-ioctl", [this](UMockdevIoctlClient* c) { return handle_ioctl(c); });
  GError* err = nullptr;
  // On failure the handler is released and nothing is added to sysfs, so no object is left behind.
  if (!umockdev_testbed_attach_ioctl(tb_.raw(), devnode_.c_str(), handler_, &err)) {
    std::string msg = err ? err->message : "unknown";
    if (err) g_error_free(err);
    g_object_unref(handler_);
    throw std::runtime_error("cannot attach the usbfs node: " + msg);
  }

  // Attribute values end in a newline, as the kernel writes them ("\\n" in the record's text form).
  // The node file holds the descriptors, which is what reading a usbfs node gives.
  std::string record = fmt::format(
      "P: /devices/{}\nN: {}={}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME={}\nE: BUSNUM={:03}\n"
      "E: DEVNUM={:03}\n"
      "E: PRODUCT={:x}/{:x}/{:x}\nA: busnum={}\\n\nA: devnum={}\\n\nA: idVendor={:04x}\\n\nA: idProduct={:04x}\\n\n"
      "A: bcdDevice={:04x}\\n\nA: bConfigurationValue=1\\n\nA: speed=12\\n\nA: manufacturer={}\\n\nA: product={}\\n\n",
      usb_.sysname(), node, hex(descriptors), devnode_, usb_.bus, usb_.devnum, usb_.vid, usb_.pid, usb_.release,
      usb_.bus, usb_.devnum, usb_.vid, usb_.pid, usb_.release, usb_.manufacturer, usb_.product);
  // The serial attribute is written only when iSerialNumber in the descriptors is 3.
  if (usb_.serial) record += "A: serial=" + *usb_.serial + "\\n\n";
  record += "H: descriptors=" + hex(descriptors) + "\n";
  // Added last, so the "add" event goes out only after the node already answers.
  usb_path_ = tb_.add_usb_device_record(record);
}

// gate_ is closed first so that no callback runs on a node being torn down. URBs still queued lose
// urbs_'s reference, and synchronous clients still waiting in their ioctl are completed with
// ENODEV.
UsbfsNode::~UsbfsNode() {
  gate_.close();
  GError* err = nullptr;
  umockdev_testbed_detach_ioctl(tb_.raw(), devnode_.c_str(), &err);
  if (err) g_error_free(err);
  g_object_unref(handler_);
  for (auto& u : urbs_) g_object_unref(u.data);
  for (auto& [id, h] : held_) {
    umockdev_ioctl_client_complete(h.client, -1, ENODEV);
    g_object_unref(h.client);
  }
}

// Everything pending is ended under the lock; tb_.unplug, which sends the remove events, runs
// after the lock is released.
void UsbfsNode::unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    // The kernel ends what was in flight with ESHUTDOWN; the host reaps those and nothing else.
    for (auto& u : urbs_) {
      // Finished URBs keep their own result; only unfinished ones (waiting bulk IN, silent or
      // held) become ESHUTDOWN with no data.
      if (u.done) continue;
      urb_of(u.data).status = -ESHUTDOWN;
      urb_of(u.data).actual_length = 0;
      u.done = true;
    }
    for (auto& [id, h] : held_) {
      umockdev_ioctl_client_complete(h.client, -1, ESHUTDOWN);
      g_object_unref(h.client);
    }
    held_.clear();
  }
  tb_.unplug(usb_path_);
}

// Every request gets a completion here, and the return value is always true.
bool UsbfsNode::handle_ioctl(UMockdevIoctlClient* client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  std::lock_guard lock(mutex_);
  // After unplug, reaps still hand out finished URBs (the ESHUTDOWN ones included) while any
  // remain; every other request, and a reap with nothing left, fails with ENODEV.
  if (unplugged_) {
    const bool reaping = req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY;
    if (reaping && std::ranges::any_of(urbs_, [](const Urb& u) { return u.done; })) {
      reap(client);
      return true;
    }
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      const uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION;
      reply_struct(client, &value, sizeof value);
      return true;
    }
    case USBDEVFS_CONNECTINFO: {
      // The second field is the low-speed flag, 0 here.
      const usbdevfs_connectinfo info{usb_.devnum, 0};
      reply_struct(client, &info, sizeof info);
      return true;
    }
    case USBDEVFS_CONTROL:
      control(client);
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
      // Both claim requests are refused with the model's errno when it gives one; otherwise they
      // succeed.
      if (const auto refused = model_.claim_errno()) {
        umockdev_ioctl_client_complete(client, -1, *refused);
        return true;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver to ask or to detach
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return true;
    case USBDEVFS_SUBMITURB:
      submit(client);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      reap(client);
      return true;
    case USBDEVFS_DISCARDURB:
      discard(client);
      return true;
    default:
      // ENOTTY for any request not handled above.
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

// The submit ioctl itself succeeds for every accepted URB; the transfer's outcome travels in the
// URB's status and actual_length, which are read back at reap.
void UsbfsNode::submit(UMockdevIoctlClient* client) {
  GError* err = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), &err);
  if (!data) {
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  usbdevfs_urb& urb = urb_of(data);
  if (urb.buffer_length > 0) {
    // Resolving points urb.buffer at a local copy, written back when the URB is reaped.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb.buffer_length), &err);
    if (!buffer) {
      if (err) g_error_free(err);
      g_object_unref(data);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    g_object_unref(buffer);  // its parent keeps it
  }
  auto* bytes = static_cast<uint8_t*>(urb.buffer);
  // A negative buffer_length counts as zero.
  const size_t length = static_cast<size_t>(std::max(urb.buffer_length, 0));
  urb.status = 0;
  urb.actual_length = 0;
  bool done = true;
  bool silent = false;
  bool held = false;
  uint64_t id = 0;
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB's buffer starts with the 8-byte setup packet and needs at least that much.
    if (length < 8) {
      g_object_unref(data);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    SetupPacket setup{bytes[0], bytes[1], static_cast<uint16_t>(bytes[2] | bytes[3] << 8),
                      static_cast<uint16_t>(bytes[4] | bytes[5] << 8), static_cast<uint16_t>(bytes[6] | bytes[7] << 8)};
    id = next_id_++;
    // The data stage follows the setup bytes. Its room is the smaller of wLength and what the
    // buffer holds: with buffer_length 72 and wLength 64 it is 64, with buffer_length 12 it is 4.
    const auto a = answer(setup, bytes + 8, std::min<size_t>(setup.wLength, length - 8), id);
    urb.status = a.status;
    urb.actual_length = static_cast<int>(a.length);
    silent = a.silent;
    held = a.held;
    // A silent or held control URB stays unfinished until discard, finish_held or unplug ends it.
    done = !silent && !held;
  } else if (urb.type == USBDEVFS_URB_TYPE_BULK && !(urb.endpoint & 0x80)) {
    // Bit 7 of the endpoint is clear, so this is OUT. A silent endpoint leaves the URB pending, a
    // refusal stalls it (-EPIPE), and an accepted transfer counts every byte as sent.
    if (model_.bulk_out_silent(urb.endpoint)) {
      done = false;
      silent = true;
    } else if (model_.bulk_out(urb.endpoint, std::span<const uint8_t>(bytes, length))) {
      urb.actual_length = static_cast<int>(length);
    } else {
      urb.status = -EPIPE;
    }
  } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
    // A bulk IN URB waits; reap asks the model for its data.
    done = false;
  } else {
    g_object_unref(data);
    umockdev_ioctl_client_complete(client, -1, EINVAL);  // no interrupt or isochronous endpoints here
    return;
  }
  // urbs_ takes over the reference to data, which is dropped at reap or in the destructor.
  urbs_.push_back({data, done, silent, held, id});
  umockdev_ioctl_client_complete(client, 0, 0);
}

// The model is asked in a fixed order: silent, then control_errno, then control, then (for
// host-to-device only) hold_control. A step that decides the outcome ends the questions.
UsbfsNode::Answer UsbfsNode::answer(const SetupPacket& setup, uint8_t* buffer, size_t room, uint64_t id) {
  Answer a;
  if (model_.silent(setup)) {
    a.silent = true;
    return a;
  }
  if (const auto fails = model_.control_errno(setup)) {
    a.status = -*fails;
    return a;
  }
  // The model sees the host's bytes only for a host-to-device transfer with a data stage;
  // otherwise it gets an empty span.
  const std::span<const uint8_t> out =
      setup.device_to_host() || !room ? std::span<const uint8_t>{} : std::span<const uint8_t>(buffer, room);
  const auto reply = model_.control(setup, out);
  if (!reply) {
    a.status = -EPIPE;
  } else if (setup.device_to_host()) {
    // The reply is cut to room: 10 bytes offered against room 4 copies 4.
    a.length = std::min(reply->size(), room);
    if (a.length) std::memcpy(buffer, reply->data(), a.length);
  } else {
    // A host-to-device transfer the model accepts counts all of room as sent.
    a.length = room;
    // The transfer is registered under mutex_ before the model's `done` can take that lock.
    a.held = model_.hold_control(setup, [this, id](std::optional<int> error) { finish_held(id, error); });
  }
  return a;
}

// Synchronous control transfer: the client waits inside this ioctl, and the return value carries
// the byte count.
void UsbfsNode::control(UMockdevIoctlClient* client) {
  GError* err = nullptr;
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ctrltransfer), &err);
  if (!data) {
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const auto& c = *reinterpret_cast<usbdevfs_ctrltransfer*>(data->data);
  const SetupPacket setup{c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
  uint8_t* buffer = nullptr;
  // Without a data stage, buffer stays null and room is 0, so the model gets an empty span.
  if (c.wLength > 0) {
    // Resolving points c.data at a local copy, written back when the ioctl completes.
    UMockdevIoctlData* payload =
        umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_ctrltransfer, data), c.wLength, &err);
    if (!payload) {
      if (err) g_error_free(err);
      g_object_unref(data);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    buffer = payload->data;
    g_object_unref(payload);  // its parent keeps it
  }
  const uint64_t id = next_id_++;
  const auto a = answer(setup, buffer, setup.wLength, id);
  g_object_unref(data);  // the client's argument keeps it
  if (a.silent) {
    // A silent device fails at once with ETIMEDOUT, since no timer is kept.
    umockdev_ioctl_client_complete(client, -1, ETIMEDOUT);
  } else if (a.status) {
    umockdev_ioctl_client_complete(client, -1, -a.status);
  } else if (a.held) {
    // The extra reference keeps the client alive until finish_held, unplug or the destructor
    // completes it.
    g_object_ref(client);
    held_.emplace(id, HeldControl{client, static_cast<int>(a.length)});
  } else {
    umockdev_ioctl_client_complete(client, static_cast<glong>(a.length), 0);
  }
}

// A synchronous transfer is looked up first; otherwise the id names a held control URB.
void UsbfsNode::finish_held(uint64_t id, std::optional<int> error) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id); it != held_.end()) {
    if (error)
      umockdev_ioctl_client_complete(it->second.client, -1, *error);
    else
      umockdev_ioctl_client_complete(it->second.client, it->second.length, 0);
    g_object_unref(it->second.client);
    held_.erase(it);
    return;
  }
  // A URB: ready to reap, unless the host cancelled it or the cable went meanwhile.
  auto it = std::ranges::find_if(urbs_, [&](const Urb& u) { return u.held && u.id == id; });
  // Nothing is done when the URB was already reaped or already finished by discard (ENOENT) or
  // unplug (ESHUTDOWN), so a late `done` does not overwrite that result.
  if (it == urbs_.end() || it->done) return;
  if (error) {
    urb_of(it->data).status = -*error;
    urb_of(it->data).actual_length = 0;
  }
  it->done = true;
}

// urb.buffer points at the local copy resolved in submit, so the copied bytes reach the client
// when the URB is reaped. Without data from the model the URB keeps waiting.
bool UsbfsNode::finish_bulk_in(Urb& u) {
  usbdevfs_urb& urb = urb_of(u.data);
  auto data = model_.bulk_in(urb.endpoint, static_cast<size_t>(std::max(urb.buffer_length, 0)));
  if (!data) return false;
  const size_t n = std::min(data->size(), static_cast<size_t>(std::max(urb.buffer_length, 0)));
  if (n) std::memcpy(urb.buffer, data->data(), n);
  urb.actual_length = static_cast<int>(n);
  u.done = true;
  return true;
}

void UsbfsNode::reap(UMockdevIoctlClient* client) {
  // Takes the first URB in submission order that is finished or is a waiting bulk IN the model now
  // has data for. With [waiting IN, finished control], the model is asked for the IN first;
  // without data, the control is reaped. Silent and held URBs are never finished here.
  auto it = std::ranges::find_if(urbs_, [&](Urb& u) { return u.done || (!u.silent && !u.held && finish_bulk_in(u)); });
  if (it == urbs_.end()) {
    // Both reap requests get EAGAIN when nothing is ready, so the blocking variant never waits.
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return;
  }
  GError* err = nullptr;
  // The reap argument is a pointer-sized slot that receives the finished URB's address.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &err);
  if (!slot) {
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  // Hands the client its own URB's address; completing writes the URB and its buffer back.
  umockdev_ioctl_data_set_ptr(slot, 0, it->data);
  // urbs_'s reference is dropped here, just before the entry is erased.
  g_object_unref(it->data);
  g_object_unref(slot);
  urbs_.erase(it);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsNode::discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  // The argument is the URB's address in the client's memory, matched against the address each
  // resolved URB came from.
  std::memcpy(&address, arg->data, sizeof address);
  auto it = std::ranges::find_if(urbs_, [&](Urb& u) { return u.data->client_addr == address; });
  if (it == urbs_.end() || it->done) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);  // finished already: the client reaps it
    return;
  }
  // A cancelled URB is reaped with -ENOENT, and the model is told which endpoint lost its waiting
  // transfer.
  urb_of(it->data).status = -ENOENT;
  it->done = true;
  model_.discarded(urb_of(it->data).endpoint);
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace sim
