#!/usr/bin/python3
"""The charge moved in the shared battery analysis cases, checked against numpy's trapezoid rule
on a densely interpolated current: for each unbroken run of samples carrying a current, the
positive part of the linearly interpolated current integrates to the charge taken in, the
negative part to the charge given out."""

import json
import sys

import numpy

trapz = getattr(numpy, "trapezoid", None) or numpy.trapz


def moved(samples, half):
    charged = discharged = 0.0
    run = []
    for s in samples + [None]:
        current = None if s is None else s[half].get("current_ma")
        if current is not None:
            run.append((s["t"], current))
            continue
        for (t0, a), (t1, b) in zip(run, run[1:]):
            if t1 <= t0:
                continue
            t = numpy.linspace(t0, t1, 20001)
            i = numpy.interp(t, [t0, t1], [a, b])
            hours = (t - t0) / 3600000.0
            charged += trapz(numpy.clip(i, 0, None), hours)
            discharged += trapz(numpy.clip(-i, 0, None), hours)
        run = []
    return charged, discharged


def main():
    cases = json.load(open(sys.argv[1]))["sessions"]
    failed = 0
    for case in cases:
        want = moved(case["samples"], case["half"])
        got = (case["analysis"]["mah_charged"], case["analysis"]["mah_discharged"])
        ok = all(abs(w - g) <= 1e-5 * max(1.0, abs(w)) for w, g in zip(want, got))
        print(f"{'ok' if ok else 'FAIL'} {case['name']}: {got} against {want}")
        failed += not ok
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
