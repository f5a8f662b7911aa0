// Content types of items, named by MIME type. The folder type is "inode/directory", plain data
// "application/octet-stream"; the type of a file-name extension comes from the freedesktop.org shared
// MIME database (Debian's shared-mime-info, read through Qt's QMimeDatabase, which
// falls back to its own built-in copy of the same database). A type conforms to another when it is
// the same type or one of its ancestors is, following the database's sub-class relations with its
// implicit rules (every text/* type is text/plain, every type but inode/* is application/octet-stream).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zembo_fp {

class ContentType {
 public:
  static ContentType folder();  // inode/directory
  static ContentType data();    // application/octet-stream

  explicit ContentType(std::string identifier) : id_(std::move(identifier)) {}
  // Any MIME type name; an unknown name conforms only to itself.

  const std::string& identifier() const { return id_; }

  bool conforms(const ContentType& other) const;

  static std::optional<ContentType> forFilenameExtension(std::string_view ext, const ContentType& conformingTo);
  // The preferred type that the database gives a file named "x." + ext (letter case as the database
  // matches it) among those that conform to conformingTo; nullopt when none does, or ext is empty.
  // Safe from any thread.

  bool operator==(const ContentType&) const = default;

 private:
  std::string id_;
};

}  // namespace zembo_fp
