// The clipboard's logic on the in-memory pasteboard: the type table, file
// URLs both ways, reads, writes with the marker, and the change watch.
#include "kova_host_macos/clipboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kova_host_macos::clipboard {
namespace {

// Goes by length, so the bytes need no terminator and may hold any value.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps the entries in the order given. The tests depend on it: whole items are compared with ==,
// and the watch offers types in a fixed order.
PasteboardItem item(std::vector<std::pair<std::string, std::string>> entries) {
  PasteboardItem i;
  for (auto& [t, d] : entries) i.entries.emplace_back(t, bytes(d));
  return i;
}

// The name is cut at the first ";", trimmed and compared without regard to case. ";text/plain"
// therefore has no name left. text/uri-list has no entry in the table because files are handled
// apart from it.
TEST(ClipboardTypes, MimeToPasteboardType) {
  struct Case {
    std::string mime;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"text/plain", "public.utf8-plain-text"},
      {"TEXT/PLAIN; charset=utf-8", "public.utf8-plain-text"},
      {"  text/html  ", "public.html"},
      {"\u00a0Text/HTML\u3000;q=1", "public.html"},  // Unicode white space trimmed
      {"image/png", "public.png"},
      {"image/tiff", "public.tiff"},
      {"text/uri-list", std::nullopt},
      {"image/jpeg", std::nullopt},
      {"", std::nullopt},
      {";text/plain", std::nullopt},
      {"text/plain\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_to_pasteboard_type(c.mime), c.type) << c.mime;
}

// The path is percent-decoded, a query or fragment is cut off, and a trailing "/" goes unless it
// is the whole path. A broken escape gives no path at all rather than a partly decoded one.
TEST(ClipboardTypes, UrlPathAsNsurlReadsIt) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///a/b", "/a/b"},
      {"file:///c%20d/e", "/c d/e"},
      {"file://localhost/kova-absent/x/", "/kova-absent/x"},
      {"file:///", "/"},
      {"file:///a?q#f", "/a"},
      {"/plain/path", "/plain/path"},  // a relative reference has a path too
      {"http://host", std::nullopt},   // no path
      {"file:///c d/e", std::nullopt},  // not a URL: a space
      {"file:///bad%zz", std::nullopt},
      {"file:///cut%2", std::nullopt},
      {"file:///%ff", std::nullopt},  // not UTF-8 once decoded
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_path(c.url), c.path) << c.url;
}

// Each byte that a URL path cannot hold becomes its own escape, so the two UTF-8 bytes of "é"
// become %C3%A9.
TEST(ClipboardTypes, FileUrlStringEncodesWhatAPathCannotHold) {
  EXPECT_EQ(file_url_string("/kova-absent/x"), "file:///kova-absent/x");
  EXPECT_EQ(file_url_string("/c d/e"), "file:///c%20d/e");
  // "%" must be escaped too, or a name with "%41" in it would read back with an "A".
  EXPECT_EQ(file_url_string("/a%b?#"), "file:///a%25b%3F%23");
  EXPECT_EQ(file_url_string("/\xc3\xa9"), "file:///%C3%A9");
  // An existing folder ends in "/"; a relative path starts at the working one.
  const std::string tmp = std::filesystem::temp_directory_path().string();
  // The ending depends on the disk: the path given here need not end in "/", the folder only has
  // to exist.
  EXPECT_EQ(file_url_string(tmp).back(), '/');
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(file_url_string("rel-x-does-not-exist"), file_url_string(cwd + "/rel-x-does-not-exist"));
  // What it writes reads back as the same path.
  EXPECT_EQ(url_path(file_url_string("/c d/é%41")), "/c d/é%41");
}

TEST(ClipboardTypes, UriListPathsTakeFileLinesAsTheyAre) {
  EXPECT_EQ(uri_list_paths(bytes("file:///kova-absent/x\r\nhttp://e/f\n  file:///c%20d/e  \n# file:///no\n")),
            (std::vector<std::string>{"/kova-absent/x", "/c%20d/e"}));
  EXPECT_EQ(uri_list_paths(bytes("")), std::vector<std::string>{});
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(uri_list_paths(Bytes{'f', 'i', 'l', 'e', ':', '/', '/', '/', 0xff, 'a'}),
            (std::vector<std::string>{"/\xef\xbf\xbd" "a"}));
  EXPECT_EQ(uri_list_paths(bytes("\u2003file:///t\u2003")), (std::vector<std::string>{"/t"}));
}

// Each test gets a new pasteboard, shared with the Clipboard under test so that the test can
// change it from outside and look at what was written.
class ClipboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryPasteboard> board_ = std::make_shared<MemoryPasteboard>();

  // Runs the watch once; the lists it sent.
  std::vector<std::vector<std::string>> watch(Clipboard& c) {
    // Filled before watch() returns. No entry means nothing was announced, while one empty entry
    // announces a clipboard with nothing usable.
    std::vector<std::vector<std::string>> sent;
    c.watch([&](std::vector<std::string> offered) { sent.push_back(std::move(offered)); });
    return sent;
  }
};

// What is on the pasteboard when the Clipboard is made counts as already seen; only a later change
// is announced, and once.
TEST_F(ClipboardTest, ContentsAtStartAreNotAnnounced) {
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "old"}})});
  Clipboard c(board_);
  EXPECT_TRUE(watch(c).empty());
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "new"}, {"public.html", "<b>new</b>"}})});
  EXPECT_EQ(watch(c), (std::vector<std::vector<std::string>>{{"text/plain", "text/html"}}));
  EXPECT_TRUE(watch(c).empty());  // once per change
}

// Types from the table come first and files last, whatever their order on the pasteboard: the file
// URL stands before the PNG here but is offered after it. Two file items still give a single
// text/uri-list.
TEST_F(ClipboardTest, WatchOffersTableTypesThenFiles) {
  Clipboard c(board_);
  const struct {
    std::vector<PasteboardItem> items;
    std::vector<std::string> offered;
  } cases[] = {
      {{item({{"public.tiff", "II*"}})}, {"image/tiff"}},
      {{item({{"public.file-url", "file:///a"}, {"public.png", "png"}}), item({{"public.file-url", "file:///b"}})},
       {"image/png", "text/uri-list"}},
      {{item({{"com.example.private", "x"}})}, {}},  // nothing usable: still sent
      {{}, {}},
  };
  // The same Clipboard serves all cases, so the last two show that a new change is sent even when
  // its list equals the one before.
  for (const auto& k : cases) {
    board_->copy_from_elsewhere(k.items);
    EXPECT_EQ(watch(c), (std::vector<std::vector<std::string>>{k.offered}));
  }
}

// The marker silences a change completely, even with text beside it. The second half shows that a
// tick which finds the clipboard in use gives up at once.
TEST_F(ClipboardTest, WatchSkipsTheMarkerAndABusyClipboard) {
  Clipboard c(board_);
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "x"}, {std::string(kMarkerType), "1"}})});
  EXPECT_TRUE(watch(c).empty());
  // The change was taken: the marker is not looked at again.
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "y"}})});
  std::vector<std::vector<std::string>> inner;
  // A read holding the mutex: the watch skips the tick without waiting.
  std::thread reader([&] {
    // The callback runs while the outer watch holds the mutex. The inner watch needs a thread of
    // its own, as the holder may not try the mutex again, and the join keeps the outer watch
    // inside its callback meanwhile. An inner watch that waited would hang the test.
    c.watch([&](std::vector<std::string>) {
      std::thread([&] { c.watch([&](std::vector<std::string> o) { inner.push_back(std::move(o)); }); }).join();
    });
  });
  reader.join();
  EXPECT_TRUE(inner.empty());
}

// Files from all items are joined into one list, with CR LF between lines and none at the end. The
// item that is not a URL is left out without failing the read.
TEST_F(ClipboardTest, ReadsByTypeAndFilesAsCrLfLines) {
  Clipboard c(board_);
  board_->copy_from_elsewhere({item({{"public.html", "<i>x</i>"}, {"public.file-url", "file:///a/b"}}),
                               item({{"public.file-url", "file:///c%20d/e"}}),
                               item({{"public.file-url", "not a url"}})});
  EXPECT_EQ(text(*c.read("TEXT/HTML")), "<i>x</i>");
  EXPECT_EQ(text(*c.read("text/uri-list")), "file:///a/b\r\nfile:///c d/e");
  EXPECT_EQ(c.read("text/plain").error().text(), "no text/plain on the clipboard");
  EXPECT_EQ(c.read("image/jpeg").error().text(), "no image/jpeg on the clipboard");
  EXPECT_EQ(c.read("Text/URI-List").error().text(), "no Text/URI-List on the clipboard");  // exact bytes only
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "t"}})});
  EXPECT_EQ(c.read("text/uri-list").error().text(), "no text/uri-list on the clipboard");
}

// image/jpeg has no pasteboard type and is dropped without an error; the other two go into one
// item in the order given, with the marker last. That marker keeps the watch from announcing the
// host's own write.
TEST_F(ClipboardTest, WriteAddsTheMarkerAndIsNotAnnounced) {
  Clipboard c(board_);
  const Bytes hello = bytes("hello"), jpg = bytes("jpg"), html = bytes("<p>");
  const ItemView items[] = {{"text/plain", hello}, {"image/jpeg", jpg}, {"text/html", html}};
  ASSERT_EQ(c.write(items), Bytes{});
  EXPECT_EQ(board_->items(), (std::vector<PasteboardItem>{item({{"public.utf8-plain-text", "hello"},
                                                                 {"public.html", "<p>"},
                                                                 {std::string(kMarkerType), "1"}})}));
  EXPECT_TRUE(watch(c).empty());
  EXPECT_EQ(text(*c.read("text/plain")), "hello");
}

// One usable file in the list makes this a file write: the plain text beside it is dropped, and so
// is the https line.
TEST_F(ClipboardTest, WriteOfFilesWritesOnlyFileItems) {
  Clipboard c(board_);
  const Bytes list = bytes("file:///kova-absent/x\r\nhttps://example.com/y\r\n");
  const Bytes ignored = bytes("ignored");
  const ItemView items[] = {{"text/plain", ignored}, {"text/uri-list", list}};
  ASSERT_EQ(c.write(items), Bytes{});
  EXPECT_EQ(board_->items(),
            (std::vector<PasteboardItem>{item({{"public.file-url", "file:///kova-absent/x"}, {std::string(kMarkerType), ""}})}));
  EXPECT_EQ(text(*c.read("text/uri-list")), "file:///kova-absent/x");
  EXPECT_TRUE(watch(c).empty());
}

// A list without files does not make a file write, and the other type is unknown, so only the
// marker is left to store. The earlier text is gone, because a write clears the pasteboard first.
TEST_F(ClipboardTest, WriteOfUnknownTypesLeavesTheMarkerAlone) {
  Clipboard c(board_);
  board_->copy_from_elsewhere({item({{"public.utf8-plain-text", "before"}})});
  const Bytes thing = bytes("x"), no_files = bytes("no files here");
  const ItemView items[] = {{"application/x-thing", thing}, {"text/uri-list", no_files}};
  ASSERT_EQ(c.write(items), Bytes{});
  EXPECT_EQ(board_->items(), (std::vector<PasteboardItem>{item({{std::string(kMarkerType), "1"}})}));
}

// Both kinds of write, data and files, must give the same error when the pasteboard refuses them.
TEST_F(ClipboardTest, RefusedWriteKeepsTheChangeForTheWatch) {
  Clipboard c(board_);
  board_->refuse_writes(true);
  const Bytes x = bytes("x"), list = bytes("file:///x");
  const ItemView items[] = {{"text/plain", x}};
  EXPECT_EQ(c.write(items).error().text(), "pasteboard refused the data");
  const ItemView files[] = {{"text/uri-list", list}};
  EXPECT_EQ(c.write(files).error().text(), "pasteboard refused the data");
  // The clear was a change nobody stored: the watch reports an empty clipboard.
  EXPECT_EQ(watch(c), (std::vector<std::vector<std::string>>{{}}));
}

}  // namespace
}  // namespace kova_host_macos::clipboard
