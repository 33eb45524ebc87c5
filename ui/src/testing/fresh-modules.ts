// Run before each test file. The test files share worker processes instead of taking one each
// (a process's start and its import of the DOM stand-in cost more than most files' tests), so each
// file starts from its own copy of the interface's modules: what an earlier file left in a module
// (a chunk already loaded, a signal's value, a listener on an earlier window) is not there for the
// next. The test runner makes the DOM stand-in's window anew for each file; timers and globals a
// file replaced and failed to put back are put back here.
import { vi } from "vitest";

vi.useRealTimers();
vi.unstubAllGlobals();
vi.resetModules();
