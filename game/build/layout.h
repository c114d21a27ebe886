// The layout of a fix round: turns the contents downloaded into the staging folder into the
// instance folder's files, after clearing what stands in their way, removing what the build
// does not name inside its strict folders and making those folders.
//
// Staging names: a downloaded content is the file named by its SHA-256 (64 hex digits); the
// content for a second path is first copied to "{hash}.copy" there. The last path that names a
// content takes the downloaded file itself, so a successful layout leaves none of the round's
// contents in staging; a failed one leaves what it has not yet placed for the next round.
//
// A round lays out in two parts around its downloads. `prepare` clears what stands in the way,
// removes the extra entries, makes the strict folders and the folders of the files to bring, and
// holds each folder that takes a content named by one path alone open; its `Placer` then moves
// each such content into place from the download's own worker as soon as the download's bytes
// have proved to be the content (the hash decides before anything moves), and reads the placed
// file back whole: it counts as placed only when those bytes are the content, for the scan after
// the round; anything else is taken back out at once. Where a folder lies on another file system
// (a disk mounted inside the game folder, where no rename from staging reaches), a content is
// copied there under a hidden name, flushed and renamed into place instead. `place_rest` places,
// after the downloads, what the workers did not: contents that several paths name (copied), and any
// the placer could not move. A round that fails or is cancelled meanwhile leaves the contents
// placed so far; what still differs, the next scan finds.
//
// Contract:
//   - Only paths the plan or the build names are touched, and only inside the instance folder:
//     an entry to clear must be a path the build needs (a file, a strict folder, or a folder on
//     the way to one) and an extra entry must lie inside a strict folder; any other is refused.
//   - A removal walks down from the instance folder through open folder handles and never
//     follows a link: a link is removed as a link (its target untouched), a link on the way
//     means nothing of the instance folder stands at the path, and another file system mounted
//     inside is never entered.
//   - A placed file gets the run right exactly when the build marks it `exec` (where the system
//     has such a right); files the plan lists as not executable get it in place, reached from
//     the instance folder through folder handles (a link on the way is never followed).
//   - A content is moved into a held folder only while that folder still stands at its path in
//     the instance; a folder moved away meanwhile takes nothing, and its contents are left to
//     `place_rest`. (Whether the instance itself still stands at its own path is the install's
//     to ask, at each step of its round.)
//   - Everything placed after the downloads (`place_rest`, `place_file`, a step's outputs) is
//     placed from the held instance's handle, its folders made and what is in its way removed
//     from there, and each file only once the instance proved to stand at its path still.
//   - A copy onto another file system is written under ".{name}.{pid}-{n}.tmp" beside its target;
//     what such a copy left when the launcher was killed midway goes before the next copy to
//     that name.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/failure.h"
#include "core/files/files.h"
#include "core/files/records.h"
#include "game/build/scan.h"
#include "platform/files.h"
#include "proto/hash.h"
#include "proto/manifest.h"

namespace game::layout {

// The instance folder a round works in, held open by the install for all its rounds and known by
// where it must stand (the game folder and the names under it). A folder swapped for a link, or
// moved away, while the install works must not take the install with it: the round's removals
// and placing work from the held handle, and whoever goes by the path asks first whether the
// folder standing there is still the held one.
class Instance {
 public:
  // Opens `relative` ("/"-separated) in the game folder `root` through folder handles, each from
  // the one above it: a missing folder is made, and a file or link on the way (the instance's own
  // name included) is removed and replaced by a folder, never followed. `root` itself is opened by
  // its path.
  [[nodiscard]] static std::expected<Instance, core::IoError> open(
      const core::Env& env, const std::filesystem::path& root, std::string_view relative);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const platform::files::Dir& dir() const { return dir_; }

  // Whether the folder standing at the instance's path now, walked from the game folder through
  // handles without following a link, is the held one.
  [[nodiscard]] bool stands(const core::Env& env) const;
  // Whether the folder `folder` (relative, "/"-separated; "" for the instance itself, which is
  // always held), walked from the held instance through handles without following a link, is
  // the one told by `held` (the folder's status when it was opened): whether it still stands at
  // its path in the instance.
  [[nodiscard]] bool holds(const core::Env& env, std::string_view folder,
                           const platform::files::Status& held) const;
  // Nothing when the held folder still stands at its path (`stands`); else AV-01 naming the path:
  // another program changed the folder under the install.
  [[nodiscard]] std::expected<void, core::Failure> check(const core::Env& env) const;
  // A handle of its own to the held folder, reached from the game folder as `stands` reaches it;
  // none when the held folder no longer stands at its path.
  [[nodiscard]] std::optional<platform::files::Dir> reopen(const core::Env& env) const;

 private:
  Instance() = default;
  // The folder `below` (relative, "/"-separated) in the instance, opened from the game folder
  // through handles without making anything or following a link; none when something on the way
  // is missing or no folder, or the instance's path no longer shows the held folder.
  [[nodiscard]] std::optional<platform::files::Dir> reach(const core::Env& env,
                                                          std::string_view below) const;
  [[nodiscard]] static bool same_folder(const platform::files::Status& a,
                                        const platform::files::Status& b);

  std::filesystem::path root_;
  std::vector<std::string> names_;  // the instance's path under the game folder
  std::filesystem::path path_;
  platform::files::Dir dir_;
  platform::files::Status status_;  // of the held folder, as its handle tells it
};

// Moves the contents of a round that one path of its plan names alone into place from the
// download workers, through the folders `prepare` made and holds open. Made by `prepare`; `take`
// may be called from several threads at once, each content from one.
class Placer {
 public:
  // The most folders a placer holds open: a build's files lie in hundreds of folders, and each
  // held folder is an open descriptor of the process, of which Linux allows 1,024 by default.
  // The folders that take the most contents are held; a content whose folder is not is left to
  // `place_rest`.
  static constexpr std::size_t kMostFolders = 512;

  Placer(Placer&&) noexcept;
  Placer& operator=(Placer&&) noexcept;
  ~Placer();

  // Puts the content `sha256`, verified and standing as the file `name` of the open folder
  // `staging`, at the path of the plan's one file that names it, when there is one and its folder
  // is held: with the run right the file asks for, by a rename within the file system (a file at
  // the path replaced), or, where the folder lies on another file system, by a copy to a
  // temporary name in that folder, flushed and renamed over the path. The file moved is the one
  // opened at `name` (what stands at the path afterwards must be that file); it is then read back
  // whole through its open handle and counts as placed only when those bytes are the content:
  // its look is noted in the install's `placed` for the scan after the round. Anything else that
  // got moved (bytes changed on disk since they were checked, a file swapped in at `name`) is
  // removed from the instance folder again: `Spoiled`. `Left` when the content is left where it
  // was: not the placer's, or a step failed (the content stays in staging, and `place_rest`
  // places it or fails with its path).
  [[nodiscard]] Taken take(const proto::Sha256& sha256, const platform::files::Dir& staging,
                           const std::string& name);

  // Whether `take` moved the content of the hash text `sha256` out of staging (placed, or found
  // spoiled in place and taken back out).
  [[nodiscard]] bool took(std::string_view sha256) const;

  // The instance folder the round works in.
  [[nodiscard]] const Instance& instance() const;

 private:
  struct State;
  friend std::expected<Placer, core::Failure> prepare(const core::Env&, const Instance&,
                                                      const proto::Platform&, const ScanPlan&,
                                                      std::vector<std::optional<PlacedFile>>*,
                                                      const core::ScanCache*);
  friend std::expected<Placer, core::Failure> prepare(const core::Env&,
                                                      const std::filesystem::path&,
                                                      const proto::Platform&, const ScanPlan&,
                                                      std::vector<std::optional<PlacedFile>>*);
  explicit Placer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Readies `instance` for the round of `plan`, in this order: clears the plan's entries in the
// way, removes its extra entries, makes every strict folder of `platform`, then makes the
// folders of the plan's files (a file or link on the way replaced) and holds open those that
// take a content named by one path alone. All of it works from the held instance folder, and
// only while it still stands at its path (else AV-01 before anything is changed: where the
// system reaches a name in an open folder through the folder's path, as Wine does, the held
// handle would lead to whatever stands there now). The first three end at their first failure,
// with the disk failure of the path concerned (PATCH-01 before anything is changed for a plan
// that does not fit the build); a folder of a file that
// cannot be made or held is left to `place_rest`, which tries again and fails with its path.
// What the placer reads back goes to `placed` (sized to the platform's files here; none for no
// record).
//
// What stands in the way outside the strict folders is cleared only when it is no one's but the
// launcher's: a link, or a file or folder tree that holds nothing but files `known` tells (the
// hash cache as the install found it: the same path, size and last write time), empty folders
// and the system's own files (".DS_Store" and the like). Anything else there is the player's
// (saves, screenshots, a configuration of their own): it is never removed, and the round fails
// before it changes anything more with DSK-02 naming the path.
[[nodiscard]] std::expected<Placer, core::Failure> prepare(
    const core::Env& env, const Instance& instance, const proto::Platform& platform,
    const ScanPlan& plan, std::vector<std::optional<PlacedFile>>* placed,
    const core::ScanCache* known);
// The same for the instance folder at `instance`, opened by its path (and held by the placer),
// with nothing known. `instance` must be a folder, or missing under one.
[[nodiscard]] std::expected<Placer, core::Failure> prepare(
    const core::Env& env, const std::filesystem::path& instance, const proto::Platform& platform,
    const ScanPlan& plan, std::vector<std::optional<PlacedFile>>* placed);

// Places the contents in `staging` that `placer` did not take at every path of the plan's files
// that names them (files a post-install step makes are left to it), in ascending order of the
// contents' hashes, and gives the run right to the plan's files that lack it. All of it works
// from the placer's held instance (`place_file`), asking before each content that the instance
// still stands at its path: a copy for a further path takes its time, and whatever took the
// instance's place meanwhile gets nothing (AV-01). Stops at the first failure: the disk failure
// of the path concerned, or AV-01 when a content is missing from staging or has another size
// there ("{staged path}: a downloaded file is gone").
[[nodiscard]] std::expected<void, core::Failure> place_rest(const core::Env& env,
                                                            const std::filesystem::path& staging,
                                                            const proto::Platform& platform,
                                                            const ScanPlan& plan,
                                                            const Placer& placer);

// Carries out `plan` in `instance` with the contents in `staging` at once: `prepare`, then
// `place_rest` of every content, with their failures.
[[nodiscard]] std::expected<void, core::Failure> lay_out(const core::Env& env,
                                                         const std::filesystem::path& instance,
                                                         const std::filesystem::path& staging,
                                                         const proto::Platform& platform,
                                                         const ScanPlan& plan);

// The bytes `lay_out` writes beyond the staged contents themselves: a copy of each content for
// every path of the plan's files that names it but the last (files a post-install step makes
// left out), each of the size of the first such file; saturating at the largest u64.
[[nodiscard]] std::uint64_t copy_bytes(const proto::Platform& platform, const ScanPlan& plan);

// Readies `relative` in `instance` to take a file: the path must pass the build's path rules
// (else InvalidInput), its parent folders are made (a file or link on the way replaced), and a
// folder or link standing at it is removed. Gives what stands there then: nothing, or a file.
[[nodiscard]] std::expected<core::EntryKind, core::IoError> make_room(
    const core::Env& env, const std::filesystem::path& instance, std::string_view relative);

// Moves the file `name` of the open folder `from` to `relative` in the held `instance`, working
// from its handle down: the path must pass the build's path rules (else InvalidInput), its parent
// folders are made each from the one above it (a file or link on the way replaced, never
// followed), a folder or link standing at the target is removed, and the file is renamed over
// the target (a file there replaced; a short sharing conflict waited out) with the run right it
// has. Where the target's folder lies on another file system, the file is copied there under a
// hidden name ".{name}.{pid}-{n}.tmp", flushed and renamed over the target, and what an earlier
// copy to that name left in that folder (a launcher killed midway) is removed first. Whether the
// instance still stands at its path is the caller's to ask.
[[nodiscard]] std::expected<void, core::IoError> place(const core::Env& env,
                                                       const Instance& instance,
                                                       const platform::files::Dir& from,
                                                       const std::string& name,
                                                       std::string_view relative);

// `place` of the file `name` of `from` at the path of `files[index]`, with the run right the
// entry asks for, once the held `instance` proved to stand at its path (else AV-01, nothing
// moved). A failure is the disk failure of the target path (the instance's path joined with the
// entry's path); for a full disk, DSK-01 "needed {} MB, free {} MB in {}" with the entry's size,
// and the free space and folder of the disk that lacks the room (the mount point of a disk
// mounted inside the instance, else the instance folder).
[[nodiscard]] std::expected<void, core::Failure> place_file(
    const core::Env& env, const Instance& instance, const platform::files::Dir& from,
    const std::string& name, std::span<const proto::FileEntry> files, std::size_t index);

}  // namespace game::layout
