// How failures reach the system. The extension's own errors are file-provider errors (-1000, -1002,
// -1005, -2001 in zembo_fp::kFileProviderErrorDomain). An error of the connection passes through
// unchanged in a domain of its own:
//   ZemboError            domain "ZemboKit.ZemboError", code 1 (connect), 2 (server) or 3 (other),
//                         localized description the error's description, e.g.
//                         ZemboKit.ZemboError.Connect(message: "connection failed: ...")
//   BindingInternalError  domain "ZemboKit.BindingInternalError", code 1 + the case's position in
//                         its enumeration, localized description the error's description
// Anything else the extension may throw (a fault of its own) becomes domain "ZemboFileProvider",
// code 1, with the exception's text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/fileprovider/error.h"

namespace zembo_fileprovider {

inline constexpr std::string_view kZemboErrorDomain = "ZemboKit.ZemboError";
inline constexpr std::string_view kBindingErrorDomain = "ZemboKit.BindingInternalError";
inline constexpr std::string_view kExtensionFaultDomain = "ZemboFileProvider";

zembo_fp::Error errorFrom(std::exception_ptr e);
// The error the system receives for a caught exception (a zembo_fp::Error thrown as it stands).

std::string describe(std::exception_ptr e);
// The error's description as trace lines and the "no such key" test read it: a ZemboError's or a
// BindingInternalError's description, a file-provider error's printed description.

}  // namespace zembo_fileprovider
