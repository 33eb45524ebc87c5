// The desktop entry reader: which entries are applications to list, and what is read from them.
#include "cvn/appwatch/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::appwatch {
namespace {

TEST(DesktopEntry, UnescapesAndSplitsValues) {
  EXPECT_EQ(unescape_desktop_value(R"(a\sb\nc\td\re\\f\;g\xh\)"), "a b\nc\td\re\\f\\;g\\xh\\");
  struct Row {
    std::string value;
    std::vector<std::string> items;
  };
  for (const Row& row : std::vector<Row>{{"GNOME;KDE;", {"GNOME", "KDE"}},
                                         {";;a;;b", {"a", "b"}},
                                         {R"(a\;b;c\\;d\)", {"a;b", "c\\", "d"}},
                                         {"", {}}}) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(split_desktop_list(row.value), row.items);
  }
}

TEST(DesktopEntry, AcceptsApplicationsForThisDesktop) {
  const std::string app = "[Desktop Entry]\nType=Application\nName=Viewer\n";
  const std::vector<std::string> desktops{"ubuntu", "GNOME", "KDE"};
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> desktops;
    std::optional<DesktopEntry> entry;
  };
  // Only the name is set, so every row expecting viewer also checks that no icon and no window
  // class were read.
  const DesktopEntry viewer{.name = "Viewer", .icon = {}, .startup_wm_class = {}};
  // Keys count only inside a [Desktop Entry] group, with white space trimmed around headers, keys
  // and values. Hidden and NoDisplay hide only on the exact word true. A non-empty OnlyShowIn
  // hides the entry when no current desktop is named in it.
  const std::vector<Row> rows{
      {"plain", app, {}, viewer},
      {"carriage returns and blanks", " [Desktop Entry] \r\n\tType = Application\r\nName =  Viewer \r\n", {}, viewer},
      {"Unicode white space", "\xc2\xa0[Desktop Entry]\xe3\x80\x80\nType\xe2\x80\x83=Application\xc2\x85\nName=\xe2\x80\xa8Viewer\xe2\x80\x89\n",
       {}, viewer},
      {"comments and other groups",
       "# c\n[Desktop Entry]\nType=Application\n#Name=No\n[Desktop Action x]\nName=Other\n[Desktop Entry]\nName=Viewer",
       {}, viewer},
      {"keys before any group are not read", "Name=Viewer\n[Desktop Entry]\nType=Application\n", {}, std::nullopt},
      {"localised names never count", "[Desktop Entry]\nType=Application\nName[de]=Betrachter\n", {}, std::nullopt},
      {"a localised name beside the name",
       "[Desktop Entry]\nName=Viewer\nName[de]=Betrachter\nType=Application\n", {}, viewer},
      {"a later key replaces", app + "Name=Other\nName=Viewer\n", {}, viewer},
      {"link", "[Desktop Entry]\nType=Link\nName=Viewer\n", {}, std::nullopt},
      {"hidden", app + "Hidden=true\n", {}, std::nullopt},
      {"hidden only as the word true", app + "Hidden=1\nNoDisplay=True\n", {}, viewer},
      {"hidden then not", app + "Hidden=true\nHidden=false\n", {}, viewer},
      {"no display", app + "NoDisplay=true\n", {}, std::nullopt},
      {"only on one of the desktops", app + "OnlyShowIn=KDE;\n", desktops, viewer},
      {"only on another desktop", app + "OnlyShowIn=XFCE;\n", desktops, std::nullopt},
      {"only on a desktop, none current", app + "OnlyShowIn=KDE;\n", {}, std::nullopt},
      {"not on a current desktop", app + "NotShowIn=GNOME;\n", desktops, std::nullopt},
      {"not on another desktop", app + "NotShowIn=XFCE\n", desktops, viewer},
      {"an empty list names nothing", app + "OnlyShowIn=;\n", {}, viewer},
      {"escapes", "[Desktop Entry]\nType=Application\nName=A\\sB\nIcon=i\\\\c\nStartupWMClass=w\\tc\n", {},
       DesktopEntry{.name = "A B", .icon = "i\\c", .startup_wm_class = "w\tc"}},
      {"an empty icon discards an earlier one", app + "Icon=viewer\nIcon=\n", {}, viewer},
      {"not UTF-8", app + "Comment=\xff\n", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_desktop_entry(row.text, row.desktops), row.entry);
  }
}

// Any cut of a file gives an entry or none; none once the Name line is cut.
TEST(DesktopEntry, CutFiles) {
  // With C as the current desktop, the OnlyShowIn list reads as "A;B" and "C" and lets the entry
  // through, so only the cut point decides.
  const std::string text =
      "[Desktop Entry]\nType=Application\nIcon=v\\sw\nOnlyShowIn=A\\;B;C;\nName=Viewer \xc3\xa9\n";
  for (size_t n = 0; n <= text.size(); ++n) {
    const auto entry = parse_desktop_entry(text.substr(0, n), std::vector<std::string>{"C"});
    // A cut just after "Name=" already gives an entry, with an empty name. A cut two bytes short
    // leaves the first byte of the closing two-byte character alone, which is not UTF-8. One byte
    // short keeps the whole character without its newline and is accepted.
    EXPECT_EQ(entry.has_value(), n >= text.find("Name=") + 5 && n != text.size() - 2) << n;
  }
}

}  // namespace
}  // namespace cvn::appwatch
