// The downloads of a fix round.
//
// Each job is fetched by exactly one worker, so its staging files and its bookkeeping (counted
// bytes, bad marks, kept errors, notes) need no lock. The workers share only the round: the
// atomic next-job index, done count and stop flag, and the first-failure slot under its mutex,
// which is the only lock here and is never held while anything else is taken.
//
// Hashing while the bytes arrive: the part file is written through `StagedFile`, which feeds
// every written byte to a SHA-256 stream kept for the job. When a download continues a kept
// part, the kept bytes are hashed first (read once); when it continues exactly where the job's
// own stream stopped (a later attempt of the same job), nothing is read at all. A finished
// download is trusted to the stream only when the file at the part path is still the file that
// was written (same file system and inode) and has the size that was streamed; anything else
// (replaced, cut, grown, the stream given up after a read error) reads the file back whole, as
// a download without a stream would. What this cannot see is another program rewriting the
// part in place with bytes of the same length between the last write and the move: so the round's
// `take` reads a file back once it stands in place and compares it with the content before it
// counts as placed, and takes back out what is not (the next round brings it again); what stays
// in staging, the layout and the next scan check again.
//
// The round looks at staging once: it opens the folder and lists it before the workers start,
// and the workers make, check and rename their files relative to that open folder. A job whose
// two names the listing lacks skips looking for them and makes its part file exclusively; when
// something took that name after the listing, the exclusive make fails and the job looks as a job
// without the listing does. So a fresh round costs one open, the writes, one look at the written
// file and one rename per content, and the listing makes no answer other than looking would.
//
// A fresh round (the listing lacks every name of every job) runs its first attempts in download
// groups: each worker keeps `kBatchWidth` of them going on its one thread, taking the next job
// as one ends, so it sleeps once for whichever answers came rather than once per content, and
// fewer threads contend for the folder's lock. A job whose first attempt did not end it waits
// until the worker's downloads under way have ended and then goes on alone, as any job does;
// one that has no source left goes on (to its failure) at once, so that the round stops soon.
#include "game/build/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/files.h"
#include "core/version.h"
#include "game/catalog_refresh.h"
#include "platform/text_path.h"

namespace game::fetch {
namespace {

namespace fs = std::filesystem;
using Kind = core::NetError::Kind;

namespace text {
constexpr std::string_view kPartName = "{}.part";
constexpr std::string_view kNote = "{}: {}";
constexpr std::string_view kNotNamed = "{}: not the file that was named";
constexpr std::string_view kGone = "{}: {}";  // AV-01: the part path and the error
constexpr std::string_view kNoteSeparator = "; ";
}  // namespace text

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

FetchError disk(const fs::path& path, const core::IoError& error) {
  return FetchError::failed(core::Failure::disk(path, error));
}

// `fetch::is_complete` of a path whose kind is known.
bool holds(const core::Env& env, const core::EntryKind& kind, const fs::path& path,
           const DownloadJob& job) {
  if (kind.type != core::EntryKind::Type::File || kind.size != job.size) return false;
  auto hashed = core::files::hash_file(env, path);
  return hashed && hashed->size == job.size && hashed->sha256 == job.sha256;
}

bool is_gone(const core::IoError& error) {
  return error.kind == core::IoKind::NotFound || error.kind == core::IoKind::PermissionDenied;
}

// Staging as the round found it before its workers started: the open folder, and the names it
// held then, sorted. Shared by the workers, read only.
struct Staging {
  platform::files::Dir dir;
  std::optional<std::vector<std::string>> names;  // none when the listing failed

  [[nodiscard]] bool listed_without(const std::string& name) const {
    return names && !std::ranges::binary_search(*names, name);
  }
};

// Staging opened and listed; what fails is left to each job to find again.
Staging look_at_staging(const core::Env& env, const fs::path& staging) {
  Staging look;
  auto dir = env.files.open_dir(staging);
  if (!dir) return look;
  look.dir = std::move(*dir);
  if (auto names = env.files.list(look.dir)) {
    std::ranges::sort(*names);
    look.names = std::move(*names);
  }
  return look;
}

// The SHA-256 of the bytes at the start of a job's part file, as far as they are known.
class PartDigest {
 public:
  // The stream now covers the first `length` bytes of `part`, which the file holds exactly.
  void cover(platform::files::FileSystem& files, const fs::path& part, std::uint64_t length) {
    if (length == 0) {
      restart();
      return;
    }
    if (valid_ && covered_ == length) return;
    restart();
    auto file = files.open_regular(part);
    if (!file) {
      valid_ = false;
      return;
    }
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
    while (covered_ < length) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, length - covered_));
      auto got = files.read(*file, std::span(buffer.get(), want));
      if (!got || *got == 0) {
        valid_ = false;
        return;
      }
      add(std::span<const std::uint8_t>(buffer.get(), *got));
    }
  }

  void add(std::span<const std::uint8_t> bytes) {
    stream_.update(bytes);
    covered_ += bytes.size();
  }

  // The digest of the file when the stream saw all of its `size` bytes.
  [[nodiscard]] std::optional<proto::FileRef> finish(std::uint64_t size) {
    if (!valid_ || covered_ != size) return std::nullopt;
    auto digest = stream_.finish();
    const std::uint64_t covered = covered_;
    restart();
    // A digest that failed is no answer: the file is then read again.
    if (!digest) return std::nullopt;
    return proto::FileRef{std::move(*digest), covered};
  }

  // Starting a stream costs a look-up of the digest in OpenSSL's shared tables, contended
  // between the workers: an empty stream is kept as it is.
  void restart() {
    if (valid_ && covered_ == 0) return;
    (void)stream_.finish();
    covered_ = 0;
    valid_ = true;
  }

 private:
  proto::hash::Sha256Stream stream_;
  std::uint64_t covered_ = 0;
  bool valid_ = true;
};

// The part file as the download writes it: through the environment, and hashed on the way.
//
// A cut to the length the file already has, at the place it is written from, is left out. Every
// download cuts its file when its answer begins, and a fresh part file is empty already; on ext4
// a file cut to 0 is flushed to the disk when it is closed (the file system takes it for a
// rewrite that must not be lost), which would make every download of a fresh file wait for its
// writes.
class StagedFile final : public core::DownloadFile {
 public:
  // `length`: what the open file holds; it is written from its start.
  StagedFile(platform::files::FileSystem& files, const platform::files::File& file,
             const fs::path& path, std::uint64_t length, PartDigest& digest)
      : files_(files), file_(file), path_(path), length_(length), digest_(digest) {}

  std::expected<void, core::IoError> cut(std::uint64_t length) override {
    if (length != length_ || position_ != length) {
      if (auto cut = files_.cut(file_, length); !cut) return cut;
      length_ = position_ = length;
    }
    digest_.cover(files_, path_, length);
    return {};
  }

  std::expected<void, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = files_.write(file_, view); !written) return written;
    position_ += bytes.size();
    length_ = std::max(length_, position_);
    digest_.add(bytes);
    return {};
  }

 private:
  platform::files::FileSystem& files_;
  const platform::files::File& file_;
  const fs::path& path_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  PartDigest& digest_;
};

// The fetch of one job and what it learns on the way.
class JobFetch {
 public:
  JobFetch(const DownloadContext& context, const DownloadJob& job, DoneCount& done,
           const std::function<bool()>& stop, const Staging* staging)
      : context_(context),
        env_(context.env),
        job_(job),
        done_(done),
        stop_(stop),
        complete_(complete_path(context.staging, job)),
        part_(part_path(context.staging, job)),
        part_name_(platform::text_path::to_text(part_.filename())),
        complete_name_(platform::text_path::to_text(complete_.filename())),
        listed_(staging),
        bad_(job.urls.size(), false) {}

  using Ended = std::optional<std::expected<void, FetchError>>;

  std::expected<void, FetchError> run() {
    if (auto kept = keep_staged()) return *kept;
    return rounds(0);
  }

  // The first attempt as one download of a batch. `begin_batched` looks at staging and, for a
  // job that is new to it, makes the part file; `batched` then says whether the job waits for
  // its download (`batch_item`), whose answer `finish_batched` takes. `rest` goes on from there
  // as `run` would.
  Ended begin_batched() {
    if (auto kept = keep_staged()) return kept;
    if (!part_unseen_ || job_.urls.empty()) return std::nullopt;
    auto opened = open_part();
    if (!opened) return failed(std::move(opened.error()));
    opened_.emplace(std::move(*opened));
    staged_.emplace(env_.files, opened_->file, part_, opened_->held, digest_);
    return std::nullopt;
  }
  [[nodiscard]] bool batched() const { return staged_.has_value(); }
  [[nodiscard]] core::GroupDownload batch_item() {
    return {.url = job_.urls.front(), .file = &*staged_, .size = job_.size, .hooks = hooks()};
  }
  Ended finish_batched(std::expected<void, core::NetError> got) {
    staged_.reset();
    tried_ = 1;
    auto ended = settle(0, opened_->file, std::move(got), /*from_zero=*/true);
    opened_.reset();
    return ended;
  }
  std::expected<void, FetchError> rest() { return rounds(std::exchange(tried_, 0)); }
  // Whether every source was refused, so that `rest` would end the job at once.
  [[nodiscard]] bool exhausted() const { return std::ranges::all_of(bad_, std::identity{}); }

 private:
  static Ended failed(FetchError error) { return std::unexpected(std::move(error)); }

  // The rounds of sources, the first `skip` sources of round 1 already tried.
  std::expected<void, FetchError> rounds(std::size_t skip) {
    for (int round = 1; round <= kRounds; ++round) {
      if (round >= 2) {
        if (!wait(round)) return std::unexpected(FetchError::cancelled());
      }
      for (std::size_t source = round == 1 ? skip : 0; source < job_.urls.size(); ++source) {
        if (bad_[source]) continue;
        if (auto ended = attempt(source)) return *ended;
      }
      if (exhausted()) break;
    }
    return std::unexpected(final_failure());
  }

  core::TransferHooks hooks() {
    return {.cancelled = stop_, .progress = [this](std::uint64_t bytes) { count(bytes); }};
  }

  // A complete file, or a part file that holds everything, from an earlier run.
  Ended keep_staged() {
    if (listed_ != nullptr && listed_->listed_without(complete_name_) &&
        listed_->listed_without(part_name_)) {
      part_kind_ = core::EntryKind{};
      part_unseen_ = true;
      return std::nullopt;
    }
    auto kind = core::files::entry_kind(env_, complete_);
    if (kind && holds(env_, *kind, complete_, job_)) {
      count(job_.size);
      if (offer_complete() != Taken::Spoiled) return std::expected<void, FetchError>{};
      // What was moved in place of the checked file was not the content: it is downloaded anew.
      count(0);
      kind = core::EntryKind{};
    }
    // Nothing there needs no removal.
    if (!kind || kind->type != core::EntryKind::Type::Missing) {
      if (auto removed = core::files::remove(env_, complete_); !removed)
        return failed(disk(complete_, removed.error()));
    }
    auto part = core::files::entry_kind(env_, part_);
    if (part && holds(env_, *part, part_, job_)) {
      if (auto renamed = env_.files.rename(part_, complete_); !renamed)
        return failed(disk(complete_, renamed.error()));
      count(job_.size);
      if (offer_complete() != Taken::Spoiled) return std::expected<void, FetchError>{};
      count(0);
      return std::nullopt;  // the part is gone with it: the first attempt looks again
    }
    // What the first attempt would find there, unless looking failed.
    if (part) part_kind_ = *part;
    return std::nullopt;
  }

  // Offers the complete file found in staging to the round's `take`; where it stays, the layout
  // finds it.
  Taken offer_complete() {
    if (!context_.take) return Taken::Left;
    const platform::files::Dir* staging = staging_dir();
    return staging != nullptr ? offered(*staging, complete_name_) : Taken::Left;
  }

  // The wait before `round`: the retry base times 3 to the power round − 2, in slices.
  bool wait(int round) {
    auto left = context_.retry_base;
    for (int i = 2; i < round; ++i) left *= 3;
    if (stop_()) return false;
    while (left.count() > 0) {
      const auto slice = std::min(left, kWaitSlice);
      env_.clock.sleep(slice);
      left -= slice;
      if (stop_()) return false;
    }
    return true;
  }

  // The part file open for an attempt, and what it held when opened.
  struct Opened {
    platform::files::File file;
    std::uint64_t from = 0;  // where the download continues
    std::uint64_t held = 0;
  };

  // One download from one source; a value when it ends the job.
  Ended attempt(std::size_t source) {
    const std::string& url = job_.urls[source];
    auto opened = open_part();
    if (!opened) return failed(std::move(opened.error()));

    StagedFile staged(env_.files, opened->file, part_, opened->held, digest_);
    const core::TransferHooks transfer = hooks();
    const std::uint64_t from = opened->from;
    auto got = core::net::download_to_file(context_.agents, url, staged, from, job_.size, transfer);
    bool from_zero = from == 0;
    if (!got && !from_zero && got.error().kind == Kind::Status && got.error().status == 416) {
      from_zero = true;
      got = core::net::download_to_file(context_.agents, url, staged, 0, job_.size, transfer);
    }
    return settle(source, opened->file, std::move(got), from_zero);
  }

  // The part file opened for the next download: made exclusively where nothing was seen; looked
  // at and opened as it is otherwise, which a name taken since it was seen comes back to once.
  std::expected<Opened, FetchError> open_part() {
    const platform::files::Dir* staging = staging_dir();
    if (staging == nullptr) return std::unexpected(disk(part_, own_staging_.error()));
    std::uint64_t from = 0;
    std::uint64_t held = 0;  // what the part file holds when it is opened
    std::expected<platform::files::File, core::IoError> file = std::unexpected(core::IoError{});
    for (bool unseen = std::exchange(part_unseen_, false);; unseen = false) {
      std::expected<core::EntryKind, core::IoError> kind = core::EntryKind{};
      if (part_kind_) {
        kind = *std::exchange(part_kind_, {});
      } else if (!unseen) {
        kind = core::files::entry_kind(env_, part_);
      }
      if (!kind) return std::unexpected(disk(part_, kind.error()));
      from = 0;
      held = 0;
      switch (kind->type) {
        case core::EntryKind::Type::Dir:
        case core::EntryKind::Type::Link:
          if (auto removed = core::files::remove(env_, part_); !removed)
            return std::unexpected(disk(part_, removed.error()));
          break;
        case core::EntryKind::Type::File:
          held = kind->size;
          if (job_.size > kResumeAbove && held < job_.size) from = held;
          break;
        case core::EntryKind::Type::Missing:
          break;
      }
      const bool fresh = kind->type == core::EntryKind::Type::Missing;
      file = env_.files.create_at(
          *staging, part_name_,
          fresh ? platform::files::Create::New : platform::files::Create::Keep);
      if (fresh && !file && file.error().kind == core::IoKind::AlreadyExists) continue;
      break;
    }
    if (!file && file.error().kind == core::IoKind::InvalidInput) {
      // A pipe or device put at the part file's name holds nothing of a download: it goes,
      // and the download starts afresh in a file of its own.
      if (auto removed = core::files::remove(env_, part_); !removed) {
        return std::unexpected(disk(part_, removed.error()));
      }
      from = 0;
      held = 0;
      file = env_.files.create_at(*staging, part_name_, platform::files::Create::Keep);
    }
    if (!file) return std::unexpected(disk(part_, file.error()));
    return Opened{std::move(*file), from, held};
  }

  // What an attempt comes to once its download has ended.
  Ended settle(std::size_t source, platform::files::File& file,
               std::expected<void, core::NetError> got, bool from_zero) {
    const std::string& url = job_.urls[source];
    const platform::files::Dir* staging = staging_dir();
    // What was written, told before the file is closed, so that the file found at the part path
    // afterwards can be known for the same one.
    const auto written = env_.files.status_of(file);
    const bool closed = env_.files.close(file).has_value();

    if (!got) return network_failure(source, std::move(got.error()));

    if (staging == nullptr) return failed(disk(part_, own_staging_.error()));
    std::optional<proto::FileRef> trusted;
    auto found = env_.files.status_at(*staging, part_name_);
    if (!found) return gone_or_disk(found.error());
    if (closed && written && found->type == platform::files::Status::Type::File &&
        found->device == written->device && found->inode == written->inode) {
      trusted = digest_.finish(found->size);
    }
    if (!trusted) {
      auto hashed = core::files::hash_file(env_, part_);
      if (!hashed) return gone_or_disk(hashed.error());
      trusted = *hashed;
    }

    if (trusted->size != job_.size || trusted->sha256 != job_.sha256) {
      count(0);
      digest_.restart();
      if (auto removed = core::files::remove(env_, part_); !removed)
        return failed(disk(part_, removed.error()));
      // A resumed download that ends wrong may have been spoiled by the kept part; the source
      // stays usable.
      if (from_zero) bad_[source] = true;
      wrong_bytes_ = true;
      note(fmt::format(text::kNotNamed, url));
      return std::nullopt;
    }

    // Taken out again when spoiled in place, as another program's change of a placed file would
    // be: the scan after the round finds it missing and the next round brings it.
    if (offered(*staging, part_name_) != Taken::Left) return std::expected<void, FetchError>{};
    if (auto renamed = env_.files.rename_at(*staging, part_name_, *staging, complete_name_);
        !renamed)
      return failed(disk(complete_, renamed.error()));
    return std::expected<void, FetchError>{};
  }

  // What the round's `take` did with the verified file `name` of staging.
  Taken offered(const platform::files::Dir& staging, const std::string& name) {
    return context_.take ? context_.take(job_, staging, name) : Taken::Left;
  }

  // The open staging folder: the round's, else one opened by the first attempt; null when it
  // cannot be opened (`own_staging_` holds why).
  const platform::files::Dir* staging_dir() {
    if (listed_ != nullptr && listed_->dir.is_open()) return &listed_->dir;
    if (!own_staging_ || !own_staging_->is_open())
      own_staging_ = env_.files.open_dir(context_.staging);
    return own_staging_ ? &*own_staging_ : nullptr;
  }

  Ended network_failure(std::size_t source, core::NetError error) {
    switch (error.kind) {
      case Kind::File:
        return failed(disk(part_, error.io));
      case Kind::Cancelled:
        return failed(FetchError::cancelled());
      case Kind::Status:
      case Kind::TooLarge:
      case Kind::Tls:
      case Kind::NoAnswer:
      case Kind::TooSlow:
        break;
    }
    if (job_.size <= kResumeAbove) {
      count(0);
      if (auto removed = core::files::remove(env_, part_); !removed)
        return failed(disk(part_, removed.error()));
    }
    const bool refused = error.kind == Kind::TooLarge ||
                         (error.kind == Kind::Status && error.status >= 400 &&
                          error.status <= 499 && error.status != 408 && error.status != 429);
    if (refused) bad_[source] = true;
    note(fmt::format(text::kNote, job_.urls[source], error.text()));
    errors_.push_back(std::move(error));
    return std::nullopt;
  }

  // The downloaded part could not be looked at again: gone (another program took it) or a disk
  // failure.
  Ended gone_or_disk(const core::IoError& error) {
    if (is_gone(error)) {
      return failed(
          FetchError::failed({core::FailureCode::Av01,
                              fmt::format(text::kGone, core::files::display(part_), error.text)}));
    }
    return failed(disk(part_, error));
  }

  // TLS-01 when every source failed at its secure connection, NET-03 when every source answered
  // but under the speed floor (a slow source, not a silent one), else NET-02; wrong bytes from
  // any source make it NET-02 whatever else was seen.
  FetchError final_failure() const {
    const auto all = [this](Kind kind) {
      return !errors_.empty() && std::ranges::all_of(errors_, [kind](const core::NetError& e) {
        return e.kind == kind;
      });
    };
    core::FailureCode code = core::FailureCode::Net02;
    if (!wrong_bytes_ && all(Kind::Tls)) code = core::FailureCode::Tls01;
    if (!wrong_bytes_ && all(Kind::TooSlow)) code = core::FailureCode::Net03;
    return FetchError::failed({code, fmt::format("{}", fmt::join(notes_, text::kNoteSeparator))});
  }

  void note(std::string text) {
    if (std::ranges::find(notes_, text) == notes_.end()) notes_.push_back(std::move(text));
  }

  // This job's bytes in the done count become `bytes`.
  void count(std::uint64_t bytes) {
    const std::uint64_t old = std::exchange(counted_, bytes);
    if (old == bytes) return;
    // Unsigned wrap-around makes a negative change come out right.
    const std::uint64_t change = bytes - old;
    const std::uint64_t now = done_.bytes.fetch_add(change) + change;
    if (context_.progress) context_.progress(now, done_.total);
  }

  const DownloadContext& context_;
  const core::Env& env_;
  const DownloadJob& job_;
  DoneCount& done_;
  const std::function<bool()>& stop_;
  const fs::path complete_;
  const fs::path part_;
  const std::string part_name_;
  const std::string complete_name_;
  const Staging* listed_;  // the round's look at staging; null for a job fetched alone
  std::uint64_t counted_ = 0;
  std::vector<bool> bad_;
  std::vector<core::NetError> errors_;
  std::vector<std::string> notes_;
  bool wrong_bytes_ = false;
  PartDigest digest_;
  std::optional<core::EntryKind> part_kind_;  // the part file as the last look found it
  bool part_unseen_ = false;            // the round's listing lacked both names of the job
  // The first attempt while it is a download of a batch.
  std::optional<Opened> opened_;
  std::optional<StagedFile> staged_;
  std::size_t tried_ = 0;  // sources of round 1 already tried by the batch
  // Staging opened by the first attempt when the round's look has no open folder.
  std::expected<platform::files::Dir, core::IoError> own_staging_ = platform::files::Dir{};
};

}  // namespace

std::vector<DownloadJob> plan_jobs(const proto::Platform& platform, const ScanPlan& plan,
                                   const std::vector<std::string>& dist_urls) {
  std::map<proto::Sha256, DownloadJob> jobs;
  for (const std::size_t index : plan.files_to_bring) {
    if (index >= platform.files.size()) continue;
    const proto::FileEntry& entry = platform.files[index];
    std::vector<std::string> sources;
    if (const auto* download = std::get_if<proto::Source::Download>(&entry.source.kind)) {
      sources = download->urls;
    } else if (std::holds_alternative<proto::Source::Dist>(entry.source.kind)) {
      sources = catalog_refresh::object_urls(dist_urls, entry.sha256);
    } else {
      continue;  // a step makes it
    }
    auto [at, added] = jobs.try_emplace(entry.sha256);
    DownloadJob& job = at->second;
    if (added) {
      job.sha256 = entry.sha256;
      job.size = entry.size;
    }
    for (auto& url : sources) {
      if (std::ranges::find(job.urls, url) == job.urls.end()) job.urls.push_back(std::move(url));
    }
  }
  std::vector<DownloadJob> list;
  list.reserve(jobs.size());
  for (auto& [hash, job] : jobs) list.push_back(std::move(job));
  return list;
}

std::uint64_t total_size(const std::vector<DownloadJob>& jobs) {
  std::uint64_t total = 0;
  for (const auto& job : jobs) total = core::version::saturating_add(total, job.size);
  return total;
}

std::uint64_t staged_bytes(const core::Env& env, const fs::path& staging,
                           const std::vector<DownloadJob>& jobs) {
  // One listing tells which names are there, so that a round new to staging looks at none of
  // its thousands of names; without it, each is looked at.
  const Staging listed = look_at_staging(env, staging);
  auto file_size = [&](const fs::path& path) -> std::uint64_t {
    if (listed.listed_without(platform::text_path::to_text(path.filename()))) return 0;
    auto kind = core::files::entry_kind(env, path);
    return kind && kind->type == core::EntryKind::Type::File ? kind->size : 0;
  };
  std::uint64_t sum = 0;
  for (const auto& job : jobs) {
    const std::uint64_t held =
        std::max(file_size(complete_path(staging, job)), file_size(part_path(staging, job)));
    sum = core::version::saturating_add(sum, std::min(job.size, held));
  }
  return sum;
}

namespace {

// Keeps a job's failure when it is the first of the round, and raises the stop flag.
void keep_failure(FetchRound& round, FetchError error) {
  {
    std::lock_guard lock(round.failure_mutex);
    if (!round.first_failure) round.first_failure = std::move(error);
  }
  round.stop.store(true);
}

void work(const std::vector<DownloadJob>& jobs, FetchRound& round, const Staging* staging) {
  if (round.stop.load()) return;
  const std::function<bool()> stop = [&round] { return round.stop.load() || round.cancel.load(); };
  for (;;) {
    if (round.cancel.load()) return;
    const std::uint64_t index = round.next.fetch_add(1);
    if (index >= jobs.size()) return;
    auto fetched = JobFetch(round.context, jobs[index], round.done, stop, staging).run();
    if (!fetched) {
      keep_failure(round, std::move(fetched.error()));
      return;
    }
    if (round.stop.load()) return;
  }
}

// A worker of a round whose jobs are all new to staging: it keeps `kBatchWidth` first attempts
// going at once in one download group, taking the next job as each one ends. A job that needs
// more (another source, a later round) is fetched alone once the downloads under way have ended,
// so that no answer waits for this thread meanwhile; then the group fills again.
void work_batched(const std::vector<DownloadJob>& jobs, FetchRound& round, const Staging* staging) {
  if (round.stop.load()) return;
  const std::function<bool()> stop = [&round] { return round.stop.load() || round.cancel.load(); };
  struct Running {
    std::unique_ptr<JobFetch> fetch;
    core::GroupDownload download;
  };
  core::DownloadGroup group(round.context.agents);
  std::vector<std::unique_ptr<Running>> running;
  std::vector<std::unique_ptr<JobFetch>> later;  // jobs to go on alone, in the order of the jobs
  bool taking = true;  // no failure kept here, no cancel seen, jobs left
  bool failed = false;
  const auto ended = [&](std::expected<void, FetchError> fetched) {
    if (fetched || failed) return;
    keep_failure(round, std::move(fetched.error()));
    failed = true;
    taking = false;
  };
  for (;;) {
    while (taking && later.empty() && running.size() < static_cast<std::size_t>(kBatchWidth)) {
      if (round.cancel.load() || round.stop.load()) {
        taking = false;
        break;
      }
      const std::uint64_t index = round.next.fetch_add(1);
      if (index >= jobs.size()) {
        taking = false;
        break;
      }
      auto fetch = std::make_unique<JobFetch>(round.context, jobs[index], round.done, stop, staging);
      if (auto end = fetch->begin_batched()) {
        ended(std::move(*end));
      } else if (!fetch->batched()) {
        later.push_back(std::move(fetch));
      } else {
        auto& run = *running.emplace_back(std::make_unique<Running>());
        run.fetch = std::move(fetch);
        run.download = run.fetch->batch_item();
        group.start(run.download);
      }
    }
    if (running.empty()) {
      if (later.empty() || failed) return;
      for (auto& fetch : std::exchange(later, {})) {
        if (!failed) ended(fetch->rest());
      }
      continue;
    }
    for (core::GroupDownload* done : group.wait()) {
      const auto it = std::ranges::find_if(
          running, [&](const auto& run) { return &run->download == done; });
      auto run = std::move(*it);
      running.erase(it);
      if (auto end = run->fetch->finish_batched(std::move(done->result))) {
        ended(std::move(*end));
      } else if (run->fetch->exhausted()) {
        // Its failure is known now, and the downloads under way are to see it at once.
        ended(run->fetch->rest());
      } else if (!failed) {
        later.push_back(std::move(run->fetch));
      }
    }
  }
}

// Whether the listing of staging lacks both names of every job.
bool all_new(const Staging& staging, const std::vector<DownloadJob>& jobs) {
  if (!staging.dir.is_open() || !staging.names) return false;
  return std::ranges::all_of(jobs, [&](const DownloadJob& job) {
    return staging.listed_without(std::string(job.sha256.str())) &&
           staging.listed_without(fmt::format(text::kPartName, job.sha256.str()));
  });
}

}  // namespace

void run_workers(const std::vector<DownloadJob>& jobs, FetchRound& round) {
  auto count = std::min<std::size_t>(jobs.size(), kMaxWorkers);
  if (count == 0) return;
  const Staging staging = look_at_staging(round.context.env, round.context.staging);
  // A round new to staging keeps as many downloads going on fewer threads: each thread waits
  // once for whichever of its answers come, and fewer threads contend for the folder's lock as
  // they make and rename their files.
  const bool batches = all_new(staging, jobs);
  if (batches) count = (count + kBatchWidth - 1) / kBatchWidth;
  const auto body = [&] {
    if (batches) {
      work_batched(jobs, round, &staging);
    } else {
      work(jobs, round, &staging);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(body);
  } catch (const std::system_error&) {
    // The system refused another thread: those that started take every job between them.
  }
  if (threads.empty()) body();
  for (auto& thread : threads) thread.join();
}

void worker(const std::vector<DownloadJob>& jobs, FetchRound& round) { work(jobs, round, nullptr); }

std::expected<void, FetchError> fetch_file(const DownloadContext& context, const DownloadJob& job,
                                           DoneCount& done, const std::function<bool()>& stop) {
  return JobFetch(context, job, done, stop, nullptr).run();
}

bool is_complete(const core::Env& env, const fs::path& path, const DownloadJob& job) {
  auto kind = core::files::entry_kind(env, path);
  return kind && holds(env, *kind, path, job);
}

fs::path complete_path(const fs::path& staging, const DownloadJob& job) {
  return staging / job.sha256.str();
}

fs::path part_path(const fs::path& staging, const DownloadJob& job) {
  return staging / fmt::format(text::kPartName, job.sha256.str());
}

}  // namespace game::fetch
