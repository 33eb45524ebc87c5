"""The command line the start-up benchmarks share: [BUILD] [--before BINARY]."""


def build_and_before(argv):
    """The build folder (default "build") and the earlier revision's program, or None."""
    args = list(argv)
    before = None
    if "--before" in args:
        at = args.index("--before")
        before = args[at + 1]
        del args[at:at + 2]
    return (args[0] if args else "build"), before
