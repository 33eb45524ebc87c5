#pragma once
// Typed JSON records: reading with exact error texts, and writing in the record's key order.
//
// Reading streams. A cursor walks the document (`TextCursor`, a pull parser over nlohmann's lexer)
// and the codecs read from it as it goes, so a document costs about its own size in memory instead
// of a tree of ~160 bytes a value: a record takes the members it knows and passes over the others
// by scanning them token by token, building nothing; a list grows as its elements arrive; a codec
// that needs a tree (one that only reads a `Value`) collects just its own part of the document.
// Because reading and parsing are one pass, the first fault in the text is the one reported: a
// value of the wrong type stops the read before a syntax error further on is ever seen, a syntax
// error stops it before anything after it is read, and a record's array form reads its fields
// before it looks at an element too many. Where a reader needs more than the text so far, what it
// needs is read first and its faults come first: an over-long array form worded with its length
// scans the rest of the array, `last_duplicate_wins` collects an object before a record reads it,
// and a codec reading a tree collects its value whole.
//
// The tree (`Value`) stays for callers that want one (`parse`, and values collected on the way).
// It keeps every member (duplicates included) and the offset where each value was read, and
// `TreeCursor` reads it with the very same codecs, so a record reads alike from text and tree.
// nlohmann's DOM parser is not used: it silently keeps the last of two equal keys and has no depth
// limit. Errors name a line and column the way the rest of the program reports them:
//
//   invalid type: string "x", expected a boolean at line 1 column 9
//   invalid value: integer `70000`, expected u16
//   missing field `layer`          duplicate field `theme`
//   unknown variant `blue`, expected `light` or `dark`
//   invalid length 1, expected struct SmartLayerLink with 3 elements
//   trailing characters            recursion limit exceeded
//
// A record is described once (`Describe<T>`: its name and fields in order) and is then readable as an
// object (members in any order, unknown keys skipped, duplicates refused, missing fields defaulted
// unless required) or as an array of its fields in order, and writable in that order.
//
// Documents from the service read two ways the program's own files do not. Parsed with
// `mark_too_deep`, a part nested too deep fails only where a record, list or value reads it, so an
// unknown member is skipped however deep it goes (skipping scans without counting levels). And a
// value collected first and read afterwards sees its objects as maps (`sort_members`): members in
// key order, a repeated key keeping its last value. `ReadStyle` gives the texts of an over-long
// array form for both.

// The parts: the value and its texts (base/json_value.h), the cursors (base/json_cursor.h) and
// the codecs with the entry points (base/json_codec.h). A header that names only `Json` or
// `Value` includes base/json_value.h alone.

#include "base/json_codec.h"
#include "base/json_cursor.h"
#include "base/json_value.h"
