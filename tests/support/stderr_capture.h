#pragma once
// Redirects this process's standard error into a file for a test, so that
// the messages the code under test prints can be checked.

#include <string>

namespace test_support {

// Sends fd 2 to the file at `path` (created or truncated) for its lifetime;
// restore() gives fd 2 back earlier, text() reads what was written.
class StderrCapture {
  public:
    explicit StderrCapture(std::string path);
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    void restore();
    std::string text() const;

  private:
    std::string path_;
    int saved_ = -1;
};

} // namespace test_support
