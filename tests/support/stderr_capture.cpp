/*
 * Points descriptor 2 at a file with dup2 and keeps a duplicate of the old one in saved_ until
 * restore() puts it back; the -1 set there makes a second restore, such as the destructor's, do
 * nothing.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace test_support {

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
}

std::string StderrCapture::text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace test_support
