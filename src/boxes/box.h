// Boxes: the console's fixed files, grouped in five named folders.
//
// A box is read from the asset archive appended to the executable (see
// archive.h) when the archive has it, otherwise from the folder of the same
// name below the source tree (config::AppRoot()). Every other package reaches
// the fixed files only through these handles:
//
//   boxes::Assets()         "../assets"          browser client and static files
//   boxes::Config()         "../config"          default configuration, database.yml
//   boxes::Migrations()     "../migrations"      schema migration scripts
//   boxes::MailTemplates()  "../templates/mail"  mail bodies
//   boxes::HTMLTemplates()  "../templates/html"  page templates
//
// Each accessor looks its box up anew; a box found neither in the archive nor
// on disk ends the process with "could not locate box \"<name>\"".
//
// Names given to a box are relative to the box folder. Absolute names and
// names that would leave the box ("..", "%"-encoded forms, backslashes, NUL)
// are refused with an error value (boxes::ErrPathRefused() in the chain).
//
// Thread safety: Box handles are cheap values; they may be made, copied and
// read from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "boxes/archive.h"
#include "boxes/file_info.h"

namespace boxes {

// The names of the five boxes, in the order of the accessors above.
const std::vector<std::string>& BoxNames();

// The error returned when a box has no file or folder of the given name
// (compared by identity, through Is()).
const base::Error& ErrNotFound();

class Box {
 public:
  // An opened file or folder of the box.
  struct File {
    FileInfo info;
    std::string_view data;  // the file's bytes; empty for folders
    // Keeps bytes read from disk alive; unused for archive files, whose
    // bytes live as long as the process.
    std::shared_ptr<const std::string> owner;
  };

  // Finds the box `name` in `archive`, else below `root` on disk; fails when
  // neither has it or the name is absolute. Used by the accessors and tests;
  // `archive` must outlive the box and every File opened from it.
  static base::Result<Box> Find(std::string_view name, const Archive& archive,
                                const std::string& root);

  // The box name, e.g. "../config".
  const std::string& name() const { return name_; }
  // True when the box is read from the appended archive.
  bool in_archive() const { return tree_ != nullptr; }

  // The content of the named file, or an error when the box has no such file
  // or the name is refused.
  base::Result<std::string> FindString(std::string_view name) const;
  // The content of the named file; a missing file is fatal.
  std::string MustString(std::string_view name) const;
  // The bytes of the named file; a missing file is fatal.
  std::string MustBytes(std::string_view name) const;

  // Opens a file or folder for a static-file handler: "/" is the box folder,
  // "/javascripts/jquery.js" a file in it (the leading "/" may be left out).
  base::Result<File> Open(std::string_view path) const;

  // Visits `root` ("" or "." for the whole box) and every folder and file
  // below it, folders before their contents and each folder's entries in name
  // order. Each visit gets the path relative to the box ("." for the box's
  // folder), its file information and the error met reading it (empty when
  // none). A non-empty error returned by `fn` ends the walk and is returned.
  using WalkFn =
      std::function<base::Error(std::string_view path, const FileInfo& info, const base::Error& err)>;
  base::Error Walk(std::string_view root, const WalkFn& fn) const;

 private:
  Box(std::string name, const Archive::Tree* tree, std::string dir)
      : name_(std::move(name)), tree_(tree), dir_(std::move(dir)) {}

  base::Result<File> OpenClean(const std::string& clean) const;
  base::Error WalkArchive(const std::string& path, const WalkFn& fn) const;
  base::Error WalkDisk(const std::string& path, const WalkFn& fn) const;

  std::string name_;
  const Archive::Tree* tree_ = nullptr;  // set when read from the archive
  std::string dir_;                      // the folder on disk otherwise
};

Box Assets();
Box Config();
Box Migrations();
Box MailTemplates();
Box HTMLTemplates();

// Reads the running executable's archive now (the process entry calls this
// before parsing the command line, so start-up pays for it once).
void LoadArchive();

}  // namespace boxes
