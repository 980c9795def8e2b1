#pragma once
// Small fixtures shared by the pipe-mode agent tests: a temporary directory,
// agent scripts written into it, and a capture of standard error.

#include "support/process_group.h"
#include "support/stderr_capture.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace child_test {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vd-child-XXXXXX").string();
        char *p = ::mkdtemp(tmpl.data());
        if (!p) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Writes an executable script and returns its path.
    std::string script(const std::string &name, const std::string &body) const {
        std::string p = file(name);
        std::ofstream(p) << body;
        ::chmod(p.c_str(), 0755);
        return p;
    }

  private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error captured into "stderr.txt" of `dir`.
class StderrCapture : public test_support::StderrCapture {
  public:
    explicit StderrCapture(const TempDir &dir)
        : test_support::StderrCapture(dir.file("stderr.txt")) {}
};

using test_support::read_all;

} // namespace child_test
