// The engine's one set of named errors and the result type every fallible
// engine operation returns. Nothing in the engine throws.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace lib {

enum class Error : uint16_t {
    // General.
    OutOfMemory,
    OutOfSpace,
    InvalidValue,
    InvalidFormat,
    InvalidChecksum,
    ContinuationLimitExceeded,
    NeedsRehash,
    // A renderer's output sink refused bytes (full, or could not grow).
    WriteFailed,
    // Page store capacity errors, each naming the store to grow.
    StyleSetOutOfMemory,
    StyleSetNeedsRehash,
    HyperlinkSetOutOfMemory,
    HyperlinkSetNeedsRehash,
    StringAllocOutOfMemory,
    GraphemeAllocOutOfMemory,
    GraphemeMapOutOfMemory,
    HyperlinkMapOutOfMemory,
    // Starting the cursor's hyperlink in a page.
    StringsOutOfMemory,
    SetOutOfMemory,
    SetNeedsRehash,
    // Block decoder.
    TruncatedInput,
    InvalidOffset,
    OutputTooSmall,
    OutputSizeMismatch,
    // Snapshot container and page records.
    InvalidMagic,
    UnsupportedVersion,
    ReadFailed,
    PayloadNotExhausted,
    PayloadTooLarge,
    UnexpectedRecordTag,
    InvalidDimensions,
    PageTooLarge,
    InvalidDestinationCapacity,
    InvalidKind,
    InvalidRowCellCount,
    InvalidWideCell,
    TooManyGraphemes,
    InvalidUri,
    InvalidExplicitId,
    StringTooLong,
    InvalidColorKind,
    InvalidColor,
    InvalidUnderline,
    InvalidFlags,
    InvalidReserved,
    // Snapshot encoder: a terminal or continuation the format cannot carry.
    NonCanonicalContinuation,
    NoPendingState,
    ReplayWouldCommit,
    InvalidScrollingRegion,
    InvalidActiveScreenKey,
    InvalidPreviousCodepoint,
    InvalidTabStops,
    InvalidPalette,
    InvalidCharsetState,
    PageCountOverflow,
    // Snapshot decoder: structure a snapshot breaks, and the decoder's phases.
    InvalidScreenCount,
    InvalidKey,
    UnexpectedScreenKey,
    DuplicateScreen,
    InvalidPageCount,
    NoPages,
    InvalidPageDimensions,
    InsufficientRows,
    UnexpectedHistoryKey,
    DuplicateHistory,
    UnexpectedKittyKey,
    RowCountOverflow,
    PageSizeOverflow,
    MaxSizeExceeded,
    MaxLinesExceeded,
    DecoderNotReady,
    DecoderFailed,
    // Minimal file I/O.
    BadPathName,
    NameTooLong,
    FileLocksUnsupported,
    IsDir,
    NotDir,
    PermissionDenied,
    AccessDenied,
    FileNotFound,
    FileSystem,
    InputOutput,
    NoDevice,
    Unseekable,
    NotOpenForReading,
    SystemResources,
    DeviceBusy,
    FileBusy,
    PathAlreadyExists,
    SystemFdQuotaExceeded,
    ProcessFdQuotaExceeded,
    FileTooBig,
    NoSpaceLeft,
    ReadOnlyFileSystem,
    SymLinkLoop,
    WouldBlock,
    OperationUnsupported,
    ConnectionResetByPeer,
    SocketUnconnected,
    EndOfStream,
    Unsupported,
    // Kitty graphics commands, their numbers and image loading.
    InvalidCharacter,
    Overflow,
    InvalidData,
    Base64Invalid,
    UnsupportedFormat,
    UnsupportedMedium,
    TemporaryFileNotInTempDir,
    TemporaryFileNotNamedCorrectly,
    DimensionsTooLarge,
    DecompressionFailed,
    DimensionsRequired,
    InsufficientData,
    FilePathTooLong,
    UnsupportedDepth,
    Unexpected,
    // Program-status reports and strict base64 values.
    TooLong,
    InvalidId,
    InvalidText,
    InvalidState,
    // Continuation tracking.
    ContinuationDisabled,
    ContinuationUnavailable,
    // A replayed continuation that does not render back to itself.
    InvalidContinuation,
    // Glyph registration.
    OutOfNamespace,
    CompositeUnsupported,
    HintingUnsupported,
    MalformedPayload,
    InvalidOptions,
};

// The error's name as logged after "error.", e.g. "OutOfMemory".
const char *errorName(Error e);

template <typename T> class [[nodiscard]] Result {
  public:
    Result(const T &v) : ok_(true) { new (&value_) T(v); }
    Result(T &&v) : ok_(true) { new (&value_) T(std::move(v)); }
    Result(Error e) : ok_(false), error_(e) {}
    Result(const Result &o) : ok_(o.ok_) {
        if (ok_)
            new (&value_) T(o.value_);
        else
            error_ = o.error_;
    }
    Result(Result &&o) noexcept : ok_(o.ok_) {
        if (ok_)
            new (&value_) T(std::move(o.value_));
        else
            error_ = o.error_;
    }
    Result &operator=(Result o) {
        this->~Result();
        new (this) Result(std::move(o));
        return *this;
    }
    ~Result() {
        if (ok_) value_.~T();
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    Error error() const { return error_; }
    T &value() & { return value_; }
    const T &value() const & { return value_; }
    T &&value() && { return std::move(value_); }
    T *operator->() { return &value_; }
    T &operator*() { return value_; }

  private:
    bool ok_;
    union {
        T value_;
        Error error_;
    };
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() : ok_(true), error_(Error::Unexpected) {}
    Result(Error e) : ok_(false), error_(e) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    Error error() const { return error_; }

  private:
    bool ok_;
    Error error_;
};

using Status = Result<void>;

} // namespace lib
