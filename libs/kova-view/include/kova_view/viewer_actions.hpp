// The viewer's features as actions of a session (ViewerOptions::actions).
// Each checks that the host offers the feature and permits it, speaks the
// feature's messages and streams, prints its results through the session as
// key=value lines, and fails with a plain text when the host refuses or the
// result is wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "kova_view/viewer.hpp"

namespace kova_view {

// Opens a terminal, runs `command` in it followed by "exit", and prints each
// line of its output as it comes (output=) and its exit status (exit=). The
// terminal gets TERM=dumb and empty prompts, so that what the command prints
// stands on lines of its own. A terminal that stays silent without exiting
// is closed, and its status is what the host reports then. Fails when the
// terminal does not open, when no status comes or when the status is not 0.
ViewerAction terminal_action(std::string command);

// Asks for terminals that persist past the connection and opens `count` of
// them (ids 1 to count) without using them; prints terminals_opened=, the
// terminal service id the host named for them (terminal_service=, hex) and,
// per reason the host gave, terminals_refused=<count> <reason>. A test of
// the host's bounds. Fails when not every opening is answered.
ViewerAction kept_terminals_action(std::size_t count);

// Opens a tunnel to `host`:`port` on the host's side, sends one line and
// prints the first line that comes back (reply=). Fails when the host
// refuses the tunnel (tunnel=refused, tunnel_error=) or nothing comes back.
ViewerAction tunnel_action(std::string host, std::uint32_t port);

// Opens `count` tunnels to `host`:`port` at once and keeps the ones the host
// opened until the viewer leaves (a following --stay holds them); prints
// tunnels_opened= and, per reason the host gave, tunnels_refused=<count>
// <reason>. A test of the host's bounds. Tunnels that get no stream (the
// link holds only as many at once as the host allows) are given up together
// once no answer has come for 10 s and printed as tunnels_unanswered=<count>
// no stream...; fails when a tunnel's stream itself fails.
ViewerAction held_tunnels_action(std::size_t count, std::string host, std::uint32_t port);

// How an upload is planned and sent.
struct UploadOptions {
  std::optional<std::uint64_t> transfer;  // the plan's transfer id (none: a random one)
  bool manifest = false;                  // the file's BLAKE3 as its manifest_hash
  // Send only this many chunks, then leave the upload unfinished once the
  // host has recorded them (an interrupted upload); prints stopped=1.
  std::optional<std::uint64_t> stop_after_chunks;
  std::optional<std::string> root;  // the host's folder (none: the home the host lists)
  // Cancel the upload right behind its plan, on the plan's stream, and end
  // once the host answers the cancel; prints cancel_ms= and cancelled=1.
  bool cancel = false;
};

// Uploads `file` into the host's default destination (the console user's
// home, as the host lists it) and prints where the host saved it (path=),
// the bytes sent (bytes=) and the chunks the host already held
// (resumed_chunks=). The host checks every chunk's hash; the viewer then
// reads the saved file back and compares the whole file's BLAKE3 (blake3=,
// verified=1).
ViewerAction upload_action(std::filesystem::path file, UploadOptions options = {});

// Downloads `host_path` into the local file `to` (a folder comes as a folder
// of that name); every chunk is checked against its hash as it arrives.
// Prints path=, bytes= and, for a file, its blake3=.
ViewerAction download_action(std::string host_path, std::filesystem::path to);

// One format of the viewer's clipboard.
struct ViewerClipFormat {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// Offers the viewer's clipboard: small formats go inline, larger ones are
// sent on a BLOB stream when the host asks for them. Fails when the host
// does not ask for a format it has to fetch.
ViewerAction clip_offer_action(std::vector<ViewerClipFormat> formats);
// A text as "text/plain;charset=utf-8".
ViewerAction clip_text_action(std::string text);
// A PNG file as "image/png".
ViewerAction clip_image_action(std::filesystem::path png);

// Offers `formats` formats of 8 MiB and answers every request of the host
// but the last, so that the offer stays pending (prints clip_requests= and
// clip_held= with the type held back). A test of the host's bounds.
ViewerAction clip_hold_action(std::size_t formats);

// Waits up to `wait` for the host's next clipboard offer and prints how many
// formats it has (clip_formats=), then each text or image format: clip_mime=,
// then clip_text= for text or clip_bytes= and clip_blake3= for an image
// (fetched on a BLOB stream when not inline).
ViewerAction read_clip_action(std::chrono::seconds wait);

// Lists a host folder on a files stream, asked whatever the session's
// permissions say (listing=<entries>, or file_error=<code: detail>).
ViewerAction list_action(std::string path);

// Sends one chat line to the person at the host (chat_sent=).
ViewerAction chat_action(std::string text);

// Asks for a screenshot of the first display, checks that the image is a
// PNG and writes it to `file` (screenshot=, bytes=, size=WxH).
ViewerAction screenshot_action(std::filesystem::path file);

// Plays the host's sound for `how_long` through the jitter buffer, decoding
// Opus: prints the stream's format, the packets received, what the buffer
// played and concealed, the epoch and counter of the first and the latest
// packet (audio_first=, audio_last=, as EPOCH:COUNTER), and the decoded
// level. Fails when no packet came or only silence decoded. The session
// must have asked for audio (ViewerOptions::audio).
ViewerAction audio_action(std::chrono::seconds how_long);

}  // namespace kova_view
