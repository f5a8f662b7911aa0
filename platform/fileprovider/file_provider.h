// Our file-provider API in one include: items and identifiers, content types, enumeration and its
// observers, progress, errors, domains and the replicated-extension interface that a host drives.
#pragma once

#include "platform/fileprovider/content_type.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/progress.h"
