#include "platform/fileprovider/testing/host_harness.h"

#include <stdlib.h>

#include <condition_variable>
#include <thread>

namespace zembo_fp::testing {

struct HostHarness::Sink {
  std::mutex lock;
  std::vector<std::string> violations;
  void add(std::string text) {
    std::lock_guard guard(lock);
    violations.push_back(std::move(text));
  }
};

namespace {

// One request's answer: the first completion fills it, any later one is a breach.
template <class Answer>
struct Pending {
  std::mutex lock;
  std::condition_variable cv;
  int completions = 0;
  bool finished = false;
  Answer answer;

  // Runs fill(answer) for the first completion; reports every later one.
  template <class F>
  void complete(const std::shared_ptr<HostHarness::Sink>& sink, const std::string& what, F fill) {
    std::lock_guard guard(lock);
    if (++completions > 1) {
      sink->add(what + ": completion number " + std::to_string(completions));
      return;
    }
    fill(answer);
    finished = true;
    cv.notify_all();
  }

  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, limit, [&] { return finished; });
  }
};

class EnumerationRecorder final : public EnumerationObserver {
 public:
  EnumerationRecorder(std::shared_ptr<HostHarness::Sink> sink, std::string what)
      : sink_(std::move(sink)), what_(std::move(what)) {}
  void didEnumerateItems(ItemList items) override {
    std::lock_guard guard(p.lock);
    if (p.finished) return late("didEnumerateItems");
    for (auto& i : items) p.answer.items.push_back(std::move(i));
  }
  void finishEnumeratingUpToPage(std::optional<Page> nextPage) override {
    p.complete(sink_, what_, [&](EnumerationAnswer& a) { a.nextPage = std::move(nextPage); });
  }
  void finishEnumeratingWithError(Error error) override {
    p.complete(sink_, what_, [&](EnumerationAnswer& a) { a.error = std::move(error); });
  }
  Pending<EnumerationAnswer> p;

 private:
  void late(const char* call) { sink_->add(what_ + ": " + call + " after the enumeration finished"); }
  std::shared_ptr<HostHarness::Sink> sink_;
  std::string what_;
};

class ChangeRecorder final : public ChangeObserver {
 public:
  ChangeRecorder(std::shared_ptr<HostHarness::Sink> sink, std::string what)
      : sink_(std::move(sink)), what_(std::move(what)) {}
  void didUpdateItems(ItemList items) override {
    std::lock_guard guard(p.lock);
    if (p.finished) return late("didUpdateItems");
    for (auto& i : items) p.answer.updated.push_back(std::move(i));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard guard(p.lock);
    if (p.finished) return late("didDeleteItemsWithIdentifiers");
    for (auto& i : identifiers) p.answer.deleted.push_back(std::move(i));
  }
  void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
    p.complete(sink_, what_, [&](ChangesAnswer& a) {
      a.anchor = std::move(anchor);
      a.moreComing = moreComing;
    });
  }
  void finishEnumeratingWithError(Error error) override {
    p.complete(sink_, what_, [&](ChangesAnswer& a) { a.error = std::move(error); });
  }
  Pending<ChangesAnswer> p;

 private:
  void late(const char* call) { sink_->add(what_ + ": " + call + " after the change enumeration finished"); }
  std::shared_ptr<HostHarness::Sink> sink_;
  std::string what_;
};

}  // namespace

HostHarness::HostHarness(Domain domain, ExtensionFactory factory, IdentifierCheck check,
                         std::chrono::milliseconds timeLimit)
    : domain_(std::move(domain)),
      factory_(std::move(factory)),
      check_(std::move(check)),
      limit_(timeLimit),
      sink_(std::make_shared<Sink>()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zembo-fp-host.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the harness's temporary directory");
  tmp_ = tmpl;
  extension_ = factory_(domain_);
}

HostHarness::~HostHarness() {
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

std::shared_ptr<ReplicatedExtension> HostHarness::extension() const { return current(); }

std::shared_ptr<ReplicatedExtension> HostHarness::current() const {
  std::lock_guard guard(lock_);
  return extension_;
}

void HostHarness::restartExtension() {
  std::shared_ptr<ReplicatedExtension> old;
  {
    std::lock_guard guard(lock_);
    old = std::move(extension_);
  }
  old.reset();  // the old one ends before the new one starts, as across a process restart
  auto fresh = factory_(domain_);
  std::lock_guard guard(lock_);
  extension_ = std::move(fresh);
}

void HostHarness::dropExtension() {
  std::lock_guard guard(lock_);
  extension_.reset();
}

std::vector<std::string> HostHarness::violations() const {
  std::lock_guard guard(sink_->lock);
  return sink_->violations;
}

void HostHarness::checkItem(const std::string& what, const std::shared_ptr<const Item>& item) {
  if (!item) {
    sink_->add(what + ": answered neither an item nor an error");
    return;
  }
  if (!check_) return;
  for (const auto& id : {item->itemIdentifier(), item->parentItemIdentifier()}) {
    if (auto why = check_(id)) sink_->add(what + ": identifier " + id.rawValue + " handed over: " + *why);
  }
}

bool HostHarness::waitForCompleted(const std::shared_ptr<Progress>& progress, std::int64_t count) {
  const auto end = std::chrono::steady_clock::now() + limit_;
  while (progress->completedUnitCount() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- Requests ----------------------------------------------------------------------------------------

namespace {
template <class Answer>
Answer await(const std::shared_ptr<Pending<Answer>>& p, std::chrono::milliseconds limit,
             const std::shared_ptr<HostHarness::Sink>& sink, const std::string& what) {
  if (!p->waitFor(limit)) {
    sink->add(what + ": no completion within the time limit");
    Answer a;
    a.error = Error("HostHarness", 1, what + " timed out");
    return a;
  }
  std::lock_guard guard(p->lock);
  return p->answer;
}
}  // namespace

ItemAnswer HostHarness::item(const ItemIdentifier& identifier) {
  const std::string what = "item(" + identifier.rawValue + ")";
  auto p = std::make_shared<Pending<ItemAnswer>>();
  auto sink = sink_;
  auto progress = current()->item(identifier, Request{}, [p, sink, what](std::shared_ptr<const Item> item,
                                                                           std::optional<Error> error) {
    p->complete(sink, what, [&](ItemAnswer& a) {
      a.item = std::move(item);
      a.error = std::move(error);
    });
  });
  ItemAnswer a = await(p, limit_, sink_, what);
  a.progress = progress;
  if (!a.error) checkItem(what, a.item);
  return a;
}

std::shared_ptr<Enumerator> HostHarness::enumerator(const ItemIdentifier& container) {
  auto e = current()->enumerator(container, Request{});
  if (!e) sink_->add("enumerator(" + container.rawValue + "): no enumerator");
  return e;
}

EnumerationAnswer HostHarness::enumerateItems(const ItemIdentifier& container) {
  auto e = enumerator(container);
  EnumerationAnswer a = enumerateItems(e);
  e->invalidate();
  return a;
}

EnumerationAnswer HostHarness::enumerateItems(const std::shared_ptr<Enumerator>& enumerator) {
  const std::string what = "enumerateItems";
  auto recorder = std::make_shared<EnumerationRecorder>(sink_, what);
  enumerator->enumerateItems(recorder, Page{});
  auto p = std::shared_ptr<Pending<EnumerationAnswer>>(recorder, &recorder->p);
  EnumerationAnswer a = await(p, limit_, sink_, what);
  if (!a.error)
    for (const auto& item : a.items) checkItem(what, item);
  return a;
}

std::optional<SyncAnchor> HostHarness::currentSyncAnchor(const ItemIdentifier& container) {
  auto e = enumerator(container);
  auto p = std::make_shared<Pending<std::pair<std::optional<SyncAnchor>, std::optional<Error>>>>();
  auto sink = sink_;
  e->currentSyncAnchor([p, sink](std::optional<SyncAnchor> anchor) {
    p->complete(sink, "currentSyncAnchor", [&](auto& a) { a.first = std::move(anchor); });
  });
  if (!p->waitFor(limit_)) {
    sink_->add("currentSyncAnchor: no completion within the time limit");
    return std::nullopt;
  }
  std::lock_guard guard(p->lock);
  return p->answer.first;
}

ChangesAnswer HostHarness::enumerateChanges(const ItemIdentifier& container, const SyncAnchor& from) {
  return enumerateChanges(enumerator(container), from);
}

ChangesAnswer HostHarness::enumerateChanges(const std::shared_ptr<Enumerator>& enumerator, const SyncAnchor& from) {
  const std::string what = "enumerateChanges";
  auto recorder = std::make_shared<ChangeRecorder>(sink_, what);
  enumerator->enumerateChanges(recorder, from);
  auto p = std::shared_ptr<Pending<ChangesAnswer>>(recorder, &recorder->p);
  ChangesAnswer a = await(p, limit_, sink_, what);
  if (!a.error) {
    for (const auto& item : a.updated) checkItem(what, item);
    if (a.moreComing) sink_->add(what + ": more coming, which this host never asks for");
  }
  return a;
}

FetchAnswer HostHarness::fetchContents(const ItemIdentifier& identifier) {
  const std::string what = "fetchContents(" + identifier.rawValue + ")";
  auto p = std::make_shared<Pending<FetchAnswer>>();
  auto sink = sink_;
  auto progress = current()->fetchContents(
      identifier, std::nullopt, Request{},
      [p, sink, what](std::optional<std::filesystem::path> contents, std::shared_ptr<const Item> item,
                      std::optional<Error> error) {
        p->complete(sink, what, [&](FetchAnswer& a) {
          a.contents = std::move(contents);
          a.item = std::move(item);
          a.error = std::move(error);
        });
      });
  FetchAnswer a = await(p, limit_, sink_, what);
  a.progress = progress;
  if (a.error) {
    if (a.contents || a.item) sink_->add(what + ": an error together with contents or an item");
    return a;
  }
  checkItem(what, a.item);
  if (!a.contents) {
    sink_->add(what + ": no contents");
    return a;
  }
  // From here on the host owns the file: it moves it where it keeps its own.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*a.contents, ec)) {
    sink_->add(what + ": the contents handed over are not a regular file");
    return a;
  }
  std::filesystem::path mine = tmp_ / ("fetched-" + std::to_string(reinterpret_cast<std::uintptr_t>(p.get())));
  std::filesystem::rename(*a.contents, mine, ec);
  if (ec) {
    std::filesystem::copy_file(*a.contents, mine, std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::remove(*a.contents, ec);
  }
  a.contents = mine;
  return a;
}

namespace {
ChangeHandler changeHandler(const std::shared_ptr<Pending<ChangeAnswer>>& p, const std::shared_ptr<HostHarness::Sink>& sink,
                            const std::string& what) {
  return [p, sink, what](std::shared_ptr<const Item> item, ItemFields remaining, bool fetch, std::optional<Error> error) {
    p->complete(sink, what, [&](ChangeAnswer& a) {
      a.item = std::move(item);
      a.remainingFields = remaining;
      a.shouldFetchContent = fetch;
      a.error = std::move(error);
    });
  };
}
}  // namespace

ChangeAnswer HostHarness::createItem(const ItemTemplate& itemTemplate, std::optional<std::filesystem::path> contents) {
  const std::string what = "createItem(" + itemTemplate.name + ")";
  auto p = std::make_shared<Pending<ChangeAnswer>>();
  auto progress = current()->createItem(std::make_shared<ItemTemplate>(itemTemplate), 0, std::move(contents), 0,
                                        Request{}, changeHandler(p, sink_, what));
  ChangeAnswer a = await(p, limit_, sink_, what);
  a.progress = progress;
  if (!a.error) checkItem(what, a.item);
  return a;
}

ChangeAnswer HostHarness::modifyItem(const ItemTemplate& item, ItemFields changedFields,
                                     std::optional<std::filesystem::path> contents) {
  const std::string what = "modifyItem(" + item.identifier.rawValue + ")";
  auto p = std::make_shared<Pending<ChangeAnswer>>();
  auto progress = current()->modifyItem(std::make_shared<ItemTemplate>(item), item.version, changedFields,
                                        std::move(contents), 0, Request{}, changeHandler(p, sink_, what));
  ChangeAnswer a = await(p, limit_, sink_, what);
  a.progress = progress;
  if (!a.error) checkItem(what, a.item);
  return a;
}

DeleteAnswer HostHarness::deleteItem(const ItemIdentifier& identifier) {
  const std::string what = "deleteItem(" + identifier.rawValue + ")";
  auto p = std::make_shared<Pending<DeleteAnswer>>();
  auto sink = sink_;
  auto progress = current()->deleteItem(identifier, ItemVersion{}, 0, Request{}, [p, sink, what](std::optional<Error> error) {
    p->complete(sink, what, [&](DeleteAnswer& a) { a.error = std::move(error); });
  });
  DeleteAnswer a = await(p, limit_, sink_, what);
  a.progress = progress;
  return a;
}

}  // namespace zembo_fp::testing
