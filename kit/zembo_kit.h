// ZemboKit's public face: what the deliverables include to talk to the server. ZemboConnection and
// the protocol its fakes implement, the records (ObjectStat, PutSummary, ShareLink), ZemboError and
// BindingInternalError, TransferProgress and Task<T> with its runners (syncWait, startDetached).
// The shared local state has headers of its own: drive_config.h, home_root.h, item_map.h,
// trace_log.h.
#pragma once

#include "kit/ZemboFFI.generated.h"
