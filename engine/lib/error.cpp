/*
 * Turns an error code into its printable name through one switch whose cases a local macro
 * generates, with a fixed fallback after it; the log's `line` overload appends the result after
 * "error.".
 */
#include "lib/error.h"

namespace lib {

// Each result is a string literal, so it lives as long as the process, needs no freeing, and costs
// no allocation even when the error is OutOfMemory.
const char *errorName(Error e) {
    switch (e) {
// Label and text come from the same token, so they cannot drift apart: VD_NAME(IsDir) becomes
// `case Error::IsDir: return "IsDir";`. Renaming an enumerator therefore also changes the logged
// text.
#define VD_NAME(n)                                                                                 \
    case Error::n:                                                                                 \
        return #n;
        VD_NAME(OutOfMemory)
        VD_NAME(OutOfSpace)
        VD_NAME(InvalidValue)
        VD_NAME(InvalidFormat)
        VD_NAME(InvalidChecksum)
        VD_NAME(ContinuationLimitExceeded)
        VD_NAME(NeedsRehash)
        VD_NAME(StyleSetOutOfMemory)
        VD_NAME(StyleSetNeedsRehash)
        VD_NAME(HyperlinkSetOutOfMemory)
        VD_NAME(HyperlinkSetNeedsRehash)
        VD_NAME(StringAllocOutOfMemory)
        VD_NAME(GraphemeAllocOutOfMemory)
        VD_NAME(GraphemeMapOutOfMemory)
        VD_NAME(HyperlinkMapOutOfMemory)
        VD_NAME(StringsOutOfMemory)
        VD_NAME(SetOutOfMemory)
        VD_NAME(SetNeedsRehash)
        VD_NAME(TruncatedInput)
        VD_NAME(InvalidOffset)
        VD_NAME(OutputTooSmall)
        VD_NAME(OutputSizeMismatch)
        VD_NAME(BadPathName)
        VD_NAME(NameTooLong)
        VD_NAME(FileLocksUnsupported)
        VD_NAME(IsDir)
        VD_NAME(NotDir)
        VD_NAME(PermissionDenied)
        VD_NAME(AccessDenied)
        VD_NAME(FileNotFound)
        VD_NAME(FileSystem)
        VD_NAME(InputOutput)
        VD_NAME(NoDevice)
        VD_NAME(Unseekable)
        VD_NAME(NotOpenForReading)
        VD_NAME(SystemResources)
        VD_NAME(DeviceBusy)
        VD_NAME(FileBusy)
        VD_NAME(PathAlreadyExists)
        VD_NAME(SystemFdQuotaExceeded)
        VD_NAME(ProcessFdQuotaExceeded)
        VD_NAME(FileTooBig)
        VD_NAME(NoSpaceLeft)
        VD_NAME(ReadOnlyFileSystem)
        VD_NAME(SymLinkLoop)
        VD_NAME(WouldBlock)
        VD_NAME(OperationUnsupported)
        VD_NAME(ConnectionResetByPeer)
        VD_NAME(SocketUnconnected)
        VD_NAME(EndOfStream)
        VD_NAME(Unsupported)
        VD_NAME(Unexpected)
#undef VD_NAME
    }
    // Reached by a value with no case above. The log builds a string_view from the result, so it
    // must not be null; the text equals that of Error::Unexpected, and a log cannot tell the two
    // apart.
    return "Unexpected";
}

} // namespace lib
