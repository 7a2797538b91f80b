/*
 * Applies changed settings, keeps the desktop's autostart entry in step with them and takes a new
 * ffmpeg path. The settings value is what the steps read: applySettings corrects and publishes it
 * first, then saves it and goes on to the tuner count, the appearance, the autostart entry and the
 * folder watcher. setFFmpegLocation goes through the same path before it resolves the tool, and
 * then queues a fresh probe and scan of the library. A failed save or autostart write is logged
 * and does not stop the later steps.
 */
#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "app/model/AtomicFile.h"
#include "core/common/Log.h"
#include "core/database/LibraryStore.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/stream/AudioBoost.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace ondaro {

namespace {

// An argument of a desktop entry's Exec key, quoted as the entry format asks.
std::string execArgument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

std::string autostartEntry() {
    std::error_code error;
    // The link names the binary that is running, wherever it is installed. Where it cannot be
    // read, the bare name leaves the lookup to PATH.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        program = "ondaro";
    }
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Ondaro\n"
                       "Comment=Serves folders of media as live TV stations\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       execArgument(program.string()));
}

} // namespace

void AppModel::applySettings(AppSettings changed) {
    settings.set(std::move(changed));
    applySettings();
}

void AppModel::applySettings() {
    AppSettings current = settings.get();
    // Both number bases are brought into range before the value is published again and saved, so a
    // later reader of settings gets the clamped ones.
    current.lineupVirtualBase = std::clamp(current.lineupVirtualBase, minNumberBase, maxNumberBase);
    current.lineupExternalBase = std::clamp(current.lineupExternalBase, minNumberBase, maxNumberBase);
    settings.set(current);

    settingsBox_.setValue(current);
    AudioBoost::setLevel(current.audioBoostDB);
    if (settingsStore_) {
        try {
            AppSettings stored = current;
            // The port given for this run only is not the user's setting: the stored one stays,
            // until the user picks a port (applyAndRestartServer).
            if (options_.portOverride && stored.httpPort == *options_.portOverride) {
                // With a run-only port of 9000 and a stored one of 8000, settings keeps 9000 while
                // 8000 is written back. If load() throws, the save is skipped as well.
                stored.httpPort = settingsStore_->load().httpPort;
            }
            settingsStore_->save(stored);
        } catch (const std::exception& e) {
            logger(logCategory::app)->warn("Could not save the settings: {}", e.what());
        }
    }
    // The count is read when the job runs, so of two quick applies the later value wins.
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        if (alive.lock() && slotManager_) {
            slotManager_->updateTunerCount(settings.get().tunerCount);
        }
    });
    // The window mode needs no step here: the front end follows `settings.appShapeMode`.
    applyAppearance();
    // Reads settings itself, so it has to come after the set above.
    updateLoginItem();
    startFolderWatcher();
}

std::filesystem::path AppModel::autostartFile() {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and HOME is
    // tried next. With neither, the empty path tells updateLoginItem to do nothing.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        config = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return config / "autostart" / "ondaro.desktop";
}

// Acts only when the entry's presence and the setting disagree, so an entry already there is not
// rewritten.
void AppModel::updateLoginItem() {
    const auto file = autostartFile();
    if (file.empty()) {
        return;
    }
    std::error_code error;
    const bool enabled = std::filesystem::exists(file, error);
    if (settings.get().launchAtLogin && !enabled) {
        // The result goes unchecked because without the folder the write below fails too, and that
        // gives the reason for the log.
        std::filesystem::create_directories(file.parent_path(), error);
        const std::string entry = autostartEntry();
        if (auto reason = writeFileAtomically(file, Bytes(entry.begin(), entry.end()))) {
            logger(logCategory::app)
                ->warn("Could not add the autostart entry {}: {}", file.string(), *reason);
        }
    } else if (!settings.get().launchAtLogin && enabled) {
        // remove also returns false, but without an error, for a file that is already gone; that
        // case gets no warning.
        if (!std::filesystem::remove(file, error) && error) {
            logger(logCategory::app)
                ->warn("Could not remove the autostart entry {}: {}", file.string(), error.message());
        }
    }
}

void AppModel::setFFmpegLocation(const std::filesystem::path& executable, Done done) {
    // The path as chosen, links and all: a link updated later (to a newer ffmpeg) is followed.
    std::error_code error;
    auto chosen = std::filesystem::absolute(executable, error).lexically_normal();
    // exists reports a missing file as false with no error, so that case gets an error code of its
    // own; the last test keeps a real one, such as a denied permission.
    if (!error && !std::filesystem::exists(chosen, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) {
        startupError.set("Could not save ffmpeg location: " + error.message());
        if (done) {
            done();
        }
        return;
    }
    if (!chosen.has_filename() && chosen.has_parent_path()) {
        // "/opt/ffmpeg/" is stored as "/opt/ffmpeg".
        chosen = chosen.parent_path();
    }
    const std::string text = chosen.string();
    AppSettings changed = settings.get();
    changed.ffmpegBookmark = Bytes(text.begin(), text.end());
    applySettings(std::move(changed));
    ffmpegResolved.set(FFmpegLocator::resolve(settings.get().ffmpegBookmark));
    ffmpegBox_.setValue(ffmpegResolved.get());

    if (!indexer_) {
        if (done) {
            done();
        }
        return;
    }
    // Items the old tool could not read get another probe with the new one, then every folder is
    // scanned again.
    runOn(
        *scans_,
        [library = library_.get(), indexer = indexer_, bookmarks = bookmarkStore_] {
            // A failed update is logged and the reprobe still runs.
            if (library) {
                try {
                    library->dbQueue()->write([](Connection& db) {
                        db.execute("UPDATE mediaItem SET artworkPath = NULL WHERE artworkPath = ''");
                    });
                } catch (const std::exception& e) {
                    logger(logCategory::app)->warn("Could not clear empty artwork paths: {}", e.what());
                }
            }
            indexer->reprobeStale(
                [&bookmarks](std::int64_t folderID) { return bookmarks->rootURL(folderID); });
        },
        [this, done] {
            // Each step starts from the callback of the one before, so done comes after the scan
            // and the reload of the folders.
            scanAllFolders([this, done] {
                reloadFolders([done] {
                    if (done) {
                        done();
                    }
                });
            });
        });
}

} // namespace ondaro
