// A workspace that records "open url <u>", "trash <p>", "reveal <p>" and
// "open app <p>". A path in `fail` makes that call fail. With `trash_folder`
// set, trashing really moves the item there (a stand-in Trash inside the
// test's folder); otherwise it only records.
#pragma once

#include <filesystem>
#include <set>

#include "fake_journal.hpp"
#include "kova_host_kit/platform/workspace.hpp"

namespace kova_host_kit::fakes {

class FakeWorkspace final : public platform::Workspace {
 public:
  explicit FakeWorkspace(Journal& journal) : journal_(journal) {}

  std::expected<void, std::string> open_url(const std::string& url) override { return note("open url", url); }
  std::expected<void, std::string> trash(const std::string& path) override {
    auto r = note("trash", path);
    if (!r || trash_folder.empty()) return r;
    std::error_code ec;
    std::filesystem::create_directories(trash_folder, ec);
    const auto to = std::filesystem::path(trash_folder) / (std::to_string(++trashed_) + "-" +
                                                           std::filesystem::path(path).filename().string());
    std::filesystem::rename(path, to, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  std::expected<void, std::string> reveal(const std::string& path) override { return note("reveal", path); }
  std::expected<void, std::string> open_application(const std::string& path) override {
    return note("open app", path);
  }

  std::set<std::string> fail;
  std::string trash_folder;

 private:
  std::expected<void, std::string> note(std::string_view what, const std::string& arg) {
    journal_.add(std::string(what) + " " + arg);
    if (fail.contains(arg)) return std::unexpected(std::string(what) + " refused");
    return {};
  }

  Journal& journal_;
  int trashed_ = 0;
};

}  // namespace kova_host_kit::fakes
