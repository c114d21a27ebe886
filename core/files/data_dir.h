// The data folder: the launcher's own files for this user, found under the system's folder for
// program data by the edition's folder name.
//
// Files (all names fixed): "settings.json" (`Settings`, indented), "sequences.json" (the remembered
// catalog sequences, indented), "telegram.json" (`Asked`, indented), "session.lock" (empty; its
// lock serialises session refreshes and password changes across launcher processes), "catalog.lock"
// (empty; its lock serialises the catalog refreshes' reading, choice and writing), "settings.lock"
// (empty; its lock serialises the changes of "settings.json"), "catalog.signed.json" (the last
// accepted signed catalog, written by the catalog refresh), "manifests/{sha256}.json" (cached build
// manifests), "art/{sha256}" (kept pictures and videos) and "logs". Nothing is made when the folder
// is located; every writer makes what it needs. What no catalog names any more leaves "art" and
// "manifests" through `prune`, so that neither grows with every catalog accepted.
//
// The readers never fail: a missing, unreadable or undecodable file gives its default (one bad
// value in "settings.json" loses all three settings), and the next save writes a whole file.
// Every reader opens regular files only: a link at the name is not followed and a pipe there is
// not waited on (either reads as missing).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/files/files.h"
#include "core/files/records.h"
#include "proto/hash.h"

namespace core {

// The data folder at a path, reached through an environment that it borrows (it must outlive
// the value and its copies).
class DataDir {
 public:
  DataDir(const Env& env, std::filesystem::path path) : env_(&env), path_(std::move(path)) {}

  // The edition's folder `folder` inside the system's folder for program data
  // (platform/folders.h), or none when the system names no such folder.
  [[nodiscard]] static std::optional<DataDir> locate(const Env& env, std::string_view folder);

  [[nodiscard]] const Env& env() const { return *env_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path logs() const;
  [[nodiscard]] std::filesystem::path manifest_path(const proto::Sha256& digest) const;
  // "catalog.signed.json" and "art/{sha256}": the kept catalog and a kept picture or video.
  [[nodiscard]] std::filesystem::path catalog_path() const;
  [[nodiscard]] std::filesystem::path art_path(const proto::Sha256& digest) const;

  [[nodiscard]] Settings load_settings() const;
  [[nodiscard]] std::expected<void, IoError> save_settings(const Settings& settings) const;
  // Applies `change` to "settings.json" as it stands now and writes the result, under the
  // exclusive lock of "settings.lock" (waited for). Launchers sharing the data folder thus each
  // change only what their player changed: none writes back its own older copy of a setting
  // that another has changed since. Gives the settings written.
  [[nodiscard]] std::expected<Settings, IoError> change_settings(
      const std::function<void(Settings&)>& change) const;
  [[nodiscard]] Sequences load_sequences() const;
  [[nodiscard]] std::expected<void, IoError> save_sequences(const Sequences& sequences) const;
  [[nodiscard]] std::vector<std::string> load_asked() const;
  [[nodiscard]] std::expected<void, IoError> save_asked(
      const std::vector<std::string>& accounts) const;

  // The bytes of "catalog.signed.json" (at most 1 MiB), of a cached manifest (at most 16 MiB)
  // or of a kept art file (at most `size` bytes when it is named, else as large as the file is
  // when opened); none for any read error, for a larger file, and for anything but a regular
  // file (a link is not followed, a pipe not waited on).
  [[nodiscard]] std::optional<std::string> read_catalog() const;
  [[nodiscard]] std::optional<std::string> read_manifest(const proto::Sha256& digest) const;
  [[nodiscard]] std::optional<std::string> read_art(
      const proto::Sha256& digest, std::optional<std::uint64_t> size = std::nullopt) const;

  // Removes from "art" and "manifests" each file the launcher names after a digest
  // ("art/{sha256}", "manifests/{sha256}.json") whose digest `keep` does not hold, and gives how
  // many went. A link of such a name goes itself (never what it points at). Anything else is
  // left: a folder, a pipe, a name the launcher does not make (another program's, a write's
  // temporary file), and the whole of "art" or "manifests" when it is a link rather than a
  // folder. A file that cannot be removed now (one open on Windows) is left for the next time.
  std::size_t prune(const std::vector<proto::Sha256>& keep) const;

  // "session.lock", open and exclusively locked, waiting as long as another process holds it;
  // none when it cannot be made, opened or locked (callers then go on without the lock). The
  // lock is released when the file is closed.
  [[nodiscard]] std::optional<OpenFile> lock_session() const;
  // "catalog.lock", likewise.
  [[nodiscard]] std::optional<OpenFile> lock_catalog() const;

  // The game folder to use: the player's choice when set (unchecked: `game_root::prepare_root`
  // checks it before use); else "game" in the data folder when that path is valid UTF-8 and
  // ASCII; else the edition's folder `folder` on the system drive (platform/folders.h).
  [[nodiscard]] std::filesystem::path game_root(std::string_view folder) const;

 private:
  // The lock file `name` of the folder, open and locked (see `lock_session`).
  [[nodiscard]] std::optional<OpenFile> lock_file(std::string_view name) const;

  const Env* env_;
  std::filesystem::path path_;
};

}  // namespace core
