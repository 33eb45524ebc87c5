#!/usr/bin/python3
"""Writes the keyboard's health records for the record tests, field by field.

STM32 record (little-endian): version u8, body length u8, boot count u16, uptime s u32, RCC_CSR top
byte u8, status bits u8, transport u8, idle step u8, right half u8, power gate u8, left nRF boots u16,
five UART error counts u16 (overrun, framing, noise, parity, RX queue full), frames dropped u16, bad
CRC u16, cut short u16, received u32, sent u32, ms since the last frame u32, longest gap ms u32, then
(body of 48 and more) radio rescue probes u8 and restarts u8.

Left nRF record: version u8, body length u8, boot count u16, uptime s u32, RESETREAS u32, status bits
u8, Bluetooth slot u8, ESB link u8, idle step u8, connection interval u16 (1.25 ms), latency u16,
supervision timeout u16 (10 ms), fourteen u16 counters (UART frames, bad, RX errors, overruns, line
errors, ring drops, RX restarts, keyboard reports, dropped, failed key reports, failed battery
notifications, ESB hops, ESB timeouts, longest HID send ms), ms since the last STM32 byte u32, ms
since the last right-half packet u32, then for the main loop, HID queue, system workqueue and UART RX
the ms stalled now u32 and the longest stall ms u32.

usage: make_records.py OUTDIR  -> OUTDIR/<name>.bin
"""
import os
import struct
import sys

STM32 = dict(version=1, body=46, boots=7, uptime=3725, rcc=0x0C, status=0x55, transport=2, idle=0,
             right=0xFF, gate=1, nrf_boots=3, uart=(1, 2, 3, 4, 5), dropped=9, bad_crc=4, cut=2,
             received=70000, sent=65536, last_frame=1500, longest_gap=61000, rescue=None)

LEFT = dict(version=1, body=88, boots=2, uptime=59, resetreas=0x44, status=0x51, slot=1, esb=1, idle=0,
            interval=6, latency=30, timeout=400,
            counters=(100, 1, 5, 2, 3, 4, 6, 1000, 7, 8, 9, 10, 11, 250),
            last_stm32=20, last_right=0xFFFFFFFF,
            stalls=((0, 3000), (0, 12), (1500, 2500), (0, 0)))


def stm32(**changes):
    f = dict(STM32, **changes)
    b = struct.pack("<BBHIBBBBBBH", f["version"], f["body"], f["boots"], f["uptime"], f["rcc"], f["status"],
                    f["transport"], f["idle"], f["right"], f["gate"], f["nrf_boots"])
    b += struct.pack("<5H", *f["uart"])
    b += struct.pack("<HHHIIII", f["dropped"], f["bad_crc"], f["cut"], f["received"], f["sent"],
                     f["last_frame"], f["longest_gap"])
    assert len(b) == 48
    if f["rescue"] is not None:
        b += struct.pack("<BB", *f["rescue"])
    return b


def left(**changes):
    f = dict(LEFT, **changes)
    b = struct.pack("<BBHIIBBBBHHH", f["version"], f["body"], f["boots"], f["uptime"], f["resetreas"],
                    f["status"], f["slot"], f["esb"], f["idle"], f["interval"], f["latency"], f["timeout"])
    b += struct.pack("<14H", *f["counters"])
    b += struct.pack("<II", f["last_stm32"], f["last_right"])
    for now, longest in f["stalls"]:
        b += struct.pack("<II", now, longest)
    assert len(b) == 90
    return b


RECORDS = {
    "stm32": stm32(),
    "stm32_other": stm32(rcc=0, status=0x2A, transport=7, idle=3, right=2, gate=9, last_frame=0xFFFFFFFF,
                         longest_gap=999),
    "stm32_absent_right": stm32(right=0, transport=0, gate=3),
    "stm32_rescue_none": stm32(body=48, rescue=(0, 0)),
    "stm32_rescue_one_two": stm32(body=48, rescue=(1, 2)),
    "stm32_rescue_short_body": stm32(body=46, rescue=(1, 2)),
    "stm32_version_2": stm32(version=2),
    "stm32_short_body": stm32(body=45),
    "stm32_short": stm32()[:47],
    # Nothing unusual in either.
    "stm32_quiet": stm32(uart=(0, 0, 0, 0, 0), dropped=0, bad_crc=0, cut=0, last_frame=2000, longest_gap=2000,
                         right=1),
    "left_quiet": left(resetreas=0x1, counters=(100, 0, 0, 0, 0, 0, 6, 1000, 0, 0, 0, 10, 11, 100),
                       last_stm32=2000, stalls=((1, 2000), (0, 500), (0, 500), (0, 500))),
    "left": left(),
    "left_other": left(resetreas=0, status=0x2E, slot=0xFF, esb=5, idle=2, interval=9,
                       stalls=((0, 1), (0, 2), (0, 3), (0, 4))),
    "left_interval_8": left(interval=8),
    "left_no_host": left(interval=0),
    "left_short": left()[:89],
    "left_version_0": left(version=0),
}

if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in RECORDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as fh:
            fh.write(data)
