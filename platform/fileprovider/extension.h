// A replicated file-provider extension: the system keeps its own copy of the domain's items and asks
// the extension for items, enumerators and contents, and tells it what the user created, changed or
// deleted. The host (the system's stand-in) makes one extension per domain and keeps it while it
// serves the domain.
//
// Contract of every request that takes a completion handler:
//   - the call returns at once with the request's Progress; the work may run on any thread;
//   - the handler is called exactly once, on any thread (possibly before the call returns);
//   - an Error in the handler means the request failed and its other arguments are empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumerator.h"
#include "platform/fileprovider/error.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/progress.h"

namespace zembo_fp {

// Who asks: reserved for the system's information about the request; carries nothing yet.
struct Request {};

// Options of create, modify and delete requests; no option is defined yet, so always 0.
using RequestOptions = std::uint32_t;

using ItemHandler = std::function<void(std::shared_ptr<const Item> item, std::optional<Error> error)>;
using FetchHandler = std::function<void(std::optional<std::filesystem::path> contents,
                                        std::shared_ptr<const Item> item, std::optional<Error> error)>;
// `contents` is a file the extension wrote for the system; from then on the system owns it and
// removes it when done.
using ChangeHandler = std::function<void(std::shared_ptr<const Item> item, ItemFields remainingFields,
                                         bool shouldFetchContent, std::optional<Error> error)>;
// remainingFields: the changed fields the extension did not handle; shouldFetchContent: the system
// must fetch the item's contents again.
using DeleteHandler = std::function<void(std::optional<Error> error)>;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;  // the system stops using the extension

  virtual std::shared_ptr<Progress> item(const ItemIdentifier& identifier, const Request& request,
                                         ItemHandler completionHandler) = 0;

  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;
  // Never null: an enumerator that cannot work reports its error to its observers.

  virtual std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier,
                                                  const std::optional<ItemVersion>& version,
                                                  const Request& request, FetchHandler completionHandler) = 0;

  virtual std::shared_ptr<Progress> createItem(std::shared_ptr<const Item> itemTemplate, ItemFields fields,
                                               std::optional<std::filesystem::path> contents,
                                               RequestOptions options, const Request& request,
                                               ChangeHandler completionHandler) = 0;
  // itemTemplate: the new item's parent, name and (for a folder) content type, as the system knows
  // it; contents: the new file's bytes, nullopt for a folder.

  virtual std::shared_ptr<Progress> modifyItem(std::shared_ptr<const Item> item, const ItemVersion& baseVersion,
                                               ItemFields changedFields,
                                               std::optional<std::filesystem::path> contents,
                                               RequestOptions options, const Request& request,
                                               ChangeHandler completionHandler) = 0;
  // item: the item with its new properties; changedFields: which of them changed; contents: the new
  // bytes when ItemField::contents is set.

  virtual std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                               RequestOptions options, const Request& request,
                                               DeleteHandler completionHandler) = 0;
};

// What an extension may offer besides: fetching contents into a file the system names while telling
// it how much of that file is final, so that the system can serve the start of a file while the rest
// still arrives. A host finds it with dynamic_pointer_cast on the extension and uses fetchContents
// where it is missing.
class IncrementalFetching {
 public:
  virtual ~IncrementalFetching() = default;

  using ArrivalHandler = std::function<void(std::uint64_t length)>;
  // The first `length` bytes of the destination hold the item's contents, final (never changed
  // again by this fetch). Called with increasing lengths, one call at a time, on any thread, and
  // never after the completion handler has been called.

  virtual std::shared_ptr<Progress> fetchContentsInto(const ItemIdentifier& identifier,
                                                      const std::optional<ItemVersion>& version,
                                                      const std::filesystem::path& destination,
                                                      const Request& request, ArrivalHandler arrived,
                                                      FetchHandler completionHandler) = 0;
  // destination: an existing empty regular file of the system's, which the extension writes in place
  // (it never replaces, renames or removes it). On success the handler's contents is destination,
  // holding exactly the item's contents; on failure the file holds any bytes, for the system to
  // remove. Otherwise as fetchContents.
};

// What an extension may offer besides: getting ready for the requests to come (its connection, say)
// as soon as the domain is served, so that the first request does not wait for that. A host finds it
// with dynamic_pointer_cast on the extension and calls it once, after it starts serving.
class Preparing {
 public:
  virtual ~Preparing() = default;

  using PrepareHandler = std::function<void(std::optional<Error> error)>;
  virtual void prepare(PrepareHandler completionHandler) = 0;
  // Returns at once; completionHandler is called once, on any thread, with nothing when ready or
  // with what kept it from getting ready. A failure concerns no request: each request still does
  // what it needs (and may succeed where preparing failed).
};

// What an extension may offer besides: sending the start of a file's new contents while the system
// still writes the rest, so that the createItem or modifyItem that hands the finished file over has
// less left to send. A host finds it with dynamic_pointer_cast on the extension; without it, or when
// what was sent ahead turns out of no use, the hand-over sends the file as always.
class UploadingAhead {
 public:
  virtual ~UploadingAhead() = default;

  using AheadHandler = std::function<void(std::optional<Error> error)>;
  virtual void contentsGrew(std::shared_ptr<const Item> item, const std::filesystem::path& contents,
                            std::uint64_t length, AheadHandler completionHandler) = 0;
  // item: the item as the hand-over will name it (for a new file, a template with its parent and
  // name); contents: the file the hand-over will name; its first `length` bytes are written and, as
  // far as the system knows, final. Returns at once; completionHandler is called once, on any thread,
  // with nothing when it is done (also when there was nothing worth sending), or with why it failed.
  // The system calls it again for the same contents only after that. The hand-over may come while a
  // call is under way; whatever was sent ahead, it stores the contents as they are at that moment.

  virtual void contentsEnded(const std::filesystem::path& contents) = 0;
  // The hand-over of contents happened, or will not: the extension lets go of what it kept for them.
};

// What an extension may offer besides: writing the state it shares with other processes (the record
// of its item identifiers, say) once for a burst of requests instead of once for each, where the
// system says when anything of it can reach another process. A host finds it with
// dynamic_pointer_cast on the extension; without it, or until batchWrites(), the extension writes
// that state before each request's answer, as always.
class BatchingWrites {
 public:
  virtual ~BatchingWrites() = default;

  virtual void batchWrites() = 0;
  // Called once, before the first request is made: from now on the extension may keep such writes
  // back for a short while. The system promises to call writeBatched() before anything the extension
  // handed it can reach another process (an item identifier shown to a program, an answer to another
  // process's request) and before it lets go of the extension.

  virtual void writeBatched() = 0;
  // Returns once every write kept back so far is done. Any thread; cheap when nothing is kept back.
};

// How a host makes the extension of a domain. An extension is always owned by a shared_ptr, so that
// what it hands out can refer to it without keeping it alive.
using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain& domain)>;

}  // namespace zembo_fp
