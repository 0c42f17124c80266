#pragma once
// A temporary data folder for the file tests: XDG_CONFIG_HOME points into
// it while the fixture lives.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cirrolux::app::test {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class DataDirTest : public ::testing::Test {
 protected:
  DataDirTest() {
    std::string tmpl = (fs::temp_directory_path() / "cirrolux-app-core-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    xdg.emplace("XDG_CONFIG_HOME", root.string());
  }
  ~DataDirTest() override {
    xdg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path dir() const { return root / "VORTAN-Cirrolux"; }
  fs::path file(const char* name) const { return dir() / name; }
  void write(const fs::path& p, std::string_view bytes) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the data folder other than the expected files: leftovers.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root;
  std::optional<ScopedEnv> xdg;
};

// One io_context for every test of the binary, never destroyed: a blocking
// pool thread may still hold a copy of its executor for a moment after
// posting a result back, so it must outlive the tests.
inline boost::asio::io_context& test_ioc() {
  static auto* ioc = new boost::asio::io_context;
  return *ioc;
}

// Runs `ioc` until `done()` holds or `timeout` passes; true when it holds.
inline bool run_until(boost::asio::io_context& ioc, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `ioc` for a while, to show that nothing more happens.
inline void run_for(boost::asio::io_context& ioc, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(5));
  }
}

}  // namespace cirrolux::app::test
