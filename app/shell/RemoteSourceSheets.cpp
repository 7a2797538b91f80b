/*
 * Carries requests from script to the app model and the model's answers back to script callbacks.
 * Each request with a callback wraps it and the requester in a Reply, starts the model's operation
 * and lets the completion call the Reply, which drops the answer if nobody is left to take it.
 * Input refused before it reaches the model is answered through the event loop instead of from
 * within the call. No request leaves state in the presenter: alive_ only marks its lifetime, and
 * overlapping channel loads are told apart by tickets that the list hands out.
 */
#include "app/shell/RemoteSourceSheets.h"

#include "app/screens/RemoteChannelList.h"
#include "app/screens/SourceSheetText.h"
#include "app/viewkit/QtValues.h"

#include <QJSEngine>
#include <QPointer>
#include <algorithm>

namespace ondaro {

namespace {

// Calls `done` with the values made by `arguments` (given the requester's engine), unless the
// requester went away or the presenter did.
class Reply {
public:
    Reply(QObject* requester, QJSValue done, std::weak_ptr<bool> alive)
        : guarded_(requester != nullptr)
        , requester_(requester)
        , done_(std::move(done))
        , alive_(std::move(alive)) {}

    // Answers later on the GUI thread, as an answer from the model would.
    template <typename MakeArguments>
    void later(QObject* context, MakeArguments arguments) const {
        // The queued call takes copies, because the Reply and the caller's locals are gone when it
        // runs. `arguments` must therefore own what it uses and not capture locals by reference.
        // Qt drops the call if `context` is destroyed first.
        QMetaObject::invokeMethod(
            context, [reply = *this, arguments = std::move(arguments)] { reply(arguments); },
            Qt::QueuedConnection);
    }

    // Runs `arguments` before returning, so the makers passed here may capture locals by
    // reference, unlike those given to later().
    template <typename MakeArguments>
    void operator()(MakeArguments&& arguments) const {
        // The checks come before the arguments are made, so an answer nobody takes costs no
        // conversion. A callback left out is not callable and ends here too.
        if (alive_.expired() || (guarded_ && !requester_) || !done_.isCallable()) {
            return;
        }
        // The engine is null when no requester was given or when it belongs to no engine, so a
        // maker that needs one must test for it.
        QJSValue(done_).call(arguments(requester_ ? qjsEngine(requester_.data()) : nullptr));
    }

private:
    // Whether a requester was given at all. requester_ reads null both for one never given and for
    // one destroyed since; only the second may silence the answer.
    bool guarded_;
    QPointer<QObject> requester_;
    QJSValue done_;
    // Weak, so that a pending reply does not keep the token alive: it expires with the presenter
    // that owns it.
    std::weak_ptr<bool> alive_;
};

using viewkit::text;

// A missing key and a null value both give nothing, while a text that is empty but not null stays
// a value.
std::optional<std::string> optionalText(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

std::optional<std::int64_t> optionalNumber(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    bool ok = false;
    // The flag separates a real 0 from a failed conversion: "12" gives 12, "abc" gives nothing
    // instead of 0.
    const qlonglong number = value.toLongLong(&ok);
    if (!value.isValid() || value.isNull() || !ok) {
        return std::nullopt;
    }
    return number;
}

} // namespace

RemoteSourceSheets::RemoteSourceSheets(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {}

// Absent optional fields stay empty, and an absent name or address becomes an empty text. The keys
// must match the ones the screen writes, as a misspelt key reads as an absent field and raises no
// error.
RemoteSourceRecord RemoteSourceSheets::sourceFromMap(const QVariantMap& map) {
    RemoteSourceRecord source;
    source.id = optionalNumber(map, QStringLiteral("id"));
    source.name = map.value(QStringLiteral("name")).toString().toStdString();
    source.m3uURL = map.value(QStringLiteral("m3uURL")).toString().toStdString();
    source.guideURL = optionalText(map, QStringLiteral("guideURL"));
    // A map without this key stands for an enabled source.
    source.isEnabled = map.value(QStringLiteral("isEnabled"), true).toBool();
    source.lastStatus = optionalText(map, QStringLiteral("lastStatus"));
    source.numberBase = optionalNumber(map, QStringLiteral("numberBase"));
    // Assigned only when given, so that the record otherwise keeps its own default kind.
    if (const auto kind = optionalText(map, QStringLiteral("kind"))) {
        source.kind = *kind;
    }
    source.deviceID = optionalText(map, QStringLiteral("deviceID"));
    source.deviceModel = optionalText(map, QStringLiteral("deviceModel"));
    source.firmware = optionalText(map, QStringLiteral("firmware"));
    source.tunerCount = optionalNumber(map, QStringLiteral("tunerCount"));
    source.tunersInUse = optionalNumber(map, QStringLiteral("tunersInUse"));
    return source;
}

void RemoteSourceSheets::saveSource(QObject* requester, const QVariant& source, const QString& name,
                                    const QString& m3uURL, const QString& guideURL,
                                    const QString& numberBaseText, const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    // Script gets an empty string for success, as the optional has no counterpart there.
    const auto answer = [reply](const std::optional<std::string>& error) {
        reply([&](QJSEngine*) { return QJSValueList{QJSValue(error ? text(*error) : QString())}; });
    };
    const auto refuse = [this, reply](const QString& error) {
        reply.later(this, [error](QJSEngine*) { return QJSValueList{QJSValue(error)}; });
    };
    const sourcesheets::SourceForm form{name, m3uURL, guideURL, numberBaseText};
    // Whatever cannot be read as a map counts as "no source" and leads to adding a new one.
    const bool editing = source.isValid() && !source.isNull() && source.canConvert<QVariantMap>();
    if (!editing) {
        auto added = sourcesheets::newSource(form);
        if (!added) {
            refuse(sourcesheets::saveFailureText(false, QStringLiteral("the form is not complete")));
            return;
        }
        model_.addRemoteSource(
            std::move(added->name), std::move(added->m3uURL), std::move(added->guideURL), added->numberBase,
            [answer](std::optional<std::string> error) {
                // The first argument of saveFailureText tells adding (false) from saving an edit
                // (true); the same holds for the other calls in this method.
                answer(error ? std::optional(sourcesheets::saveFailureText(false, text(*error)).toStdString())
                             : std::nullopt);
            });
        return;
    }
    // The fields the form does not show are taken as stored now, not as they were when the sheet
    // opened: a refresh meanwhile has written the status.
    RemoteSourceRecord stored = sourceFromMap(source.toMap());
    const auto& sources = model_.remoteSources.get();
    // The test for s.id matters: two empty optionals compare equal, so without it a map that has
    // no id would match a listed source that has none either.
    if (const auto found =
            std::find_if(sources.begin(), sources.end(),
                         [&](const RemoteSourceRecord& s) { return s.id && s.id == stored.id; });
        found != sources.end()) {
        // A copy, so the model's list stays untouched until updateRemoteSource. When the source is
        // no longer listed, the record made from the map is used.
        stored = *found;
    }
    auto edited = sourcesheets::editedSource(std::move(stored), form);
    // Two refusals share this branch: no record means that the form did not yield one, while a
    // record without an id has nothing in the store to update.
    if (!edited || !edited->id) {
        refuse(sourcesheets::saveFailureText(true, edited ? QStringLiteral("the source is not stored")
                                                          : QStringLiteral("the form is not complete")));
        return;
    }
    model_.updateRemoteSource(std::move(*edited), [answer](std::optional<std::string> error) {
        answer(error ? std::optional(sourcesheets::saveFailureText(true, text(*error)).toStdString())
                     : std::nullopt);
    });
}

void RemoteSourceSheets::loadChannels(QObject* requester, qint64 sourceID, RemoteChannelList* list,
                                      const QJSValue& done) {
    if (!list) {
        return;
    }
    // Taken before the fetch starts, so that tickets follow the order of the requests and not of
    // the answers. If source A is asked for, then B, and A's answer comes last, A's ticket is no
    // longer the newest and B's channels stay.
    const int ticket = list->beginLoad();
    const Reply reply(requester, done, alive_);
    // The list is held by a QPointer because it may be destroyed while the fetch runs.
    model_.fetchRemoteChannels(sourceID, [reply, ticket, list = QPointer<RemoteChannelList>(list)](
                                             std::optional<std::vector<RemoteChannelRecord>> channels) {
        if (list && list->isNewestLoad(ticket)) {
            list->setChannels(channels.value_or(std::vector<RemoteChannelRecord>{}));
        }
        // A load that was overtaken still answers, so its asker is not left waiting.
        reply([](QJSEngine*) { return QJSValueList{}; });
    });
}

void RemoteSourceSheets::setChannelEnabled(QObject* requester, qint64 channelID, bool enabled,
                                           const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    model_.setRemoteChannelEnabled(channelID, enabled, [reply](AppModel::ChannelSwitch outcome) {
        reply([outcome](QJSEngine*) {
            // Script numbers are doubles, and QJSValue has no constructor for 64-bit integers.
            return QJSValueList{QJSValue(outcome.stored), QJSValue(static_cast<double>(outcome.keptHidden))};
        });
    });
}

void RemoteSourceSheets::setAllChannelsEnabled(QObject* requester, qint64 sourceID, bool enabled,
                                               const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    model_.setAllRemoteChannelsEnabled(sourceID, enabled, [reply](AppModel::ChannelSwitch outcome) {
        reply([outcome](QJSEngine*) {
            return QJSValueList{QJSValue(static_cast<double>(outcome.keptHidden))};
        });
    });
}

void RemoteSourceSheets::renumberChannel(QObject* requester, qint64 channelID, const QString& number,
                                         const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    // The number goes on as typed, neither trimmed nor parsed; accepting it is up to the model.
    model_.renumberRemoteChannel(channelID, number.toStdString(), [reply](bool accepted) {
        reply([accepted](QJSEngine*) { return QJSValueList{QJSValue(accepted)}; });
    });
}

void RemoteSourceSheets::reloadSources() {
    model_.reloadRemoteSources();
}

QVariantMap RemoteSourceSheets::tunerValue(const AppModel::DiscoveredTuner& tuner) {
    const auto state = [&] {
        // There is no default case, so a compiler that warns about unhandled enumerators points
        // here when a state is added. The return below the switch covers a value outside the
        // enumeration.
        switch (tuner.state) {
        case AppModel::DiscoveredTunerState::addable:
            return sourcesheets::TunerState::addable;
        case AppModel::DiscoveredTunerState::alreadyAdded:
            return sourcesheets::TunerState::alreadyAdded;
        case AppModel::DiscoveredTunerState::thisComputer:
            return sourcesheets::TunerState::thisComputer;
        case AppModel::DiscoveredTunerState::anotherInstance:
            return sourcesheets::TunerState::anotherInstance;
        }
        return sourcesheets::TunerState::addable;
    }();
    const HDHomeRunSource::Device& device = tuner.device;
    // Script reads these keys by name: renaming one compiles, but leaves its reader with
    // undefined.
    return {{QStringLiteral("deviceID"), text(device.deviceID)},
            {QStringLiteral("friendlyName"), text(device.friendlyName)},
            {QStringLiteral("modelNumber"), text(device.modelNumber)},
            {QStringLiteral("firmwareVersion"), text(device.firmwareVersion)},
            {QStringLiteral("tunerCount"), static_cast<qint64>(device.tunerCount)},
            {QStringLiteral("baseURL"), text(device.baseURL)},
            {QStringLiteral("state"), sourcesheets::tunerStateName(state)},
            {QStringLiteral("ondaro"), device.isOndaro}};
}

void RemoteSourceSheets::discoverTuners(QObject* requester, const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    model_.discoverTuners([reply](std::vector<AppModel::DiscoveredTuner> tuners) {
        // Only an engine can turn the list into a script array, so without one `done` receives
        // undefined. tunerValue is static, which lets this callback do without `this`.
        reply([&](QJSEngine* engine) {
            QVariantList list;
            for (const auto& tuner : tuners) {
                list.push_back(tunerValue(tuner));
            }
            return QJSValueList{engine ? engine->toScriptValue(list) : QJSValue()};
        });
    });
}

void RemoteSourceSheets::addTuner(QObject* requester, const QString& address, const QJSValue& done) {
    const Reply reply(requester, done, alive_);
    // Trimmed before the test, so an address of nothing but blanks is refused here and the model
    // is not asked.
    const QString trimmed = sourcesheets::trimBlanks(address);
    if (trimmed.isEmpty()) {
        reply.later(
            this, [](QJSEngine*) { return QJSValueList{QJSValue(QStringLiteral("no address was given"))}; });
        return;
    }
    model_.addHDHomeRun(
        trimmed.toStdString(), std::nullopt, std::nullopt, [reply](std::optional<std::string> error) {
            // The refusal is passed on as it comes, without the framing text that saveSource puts
            // around its errors.
            reply([&](QJSEngine*) { return QJSValueList{QJSValue(error ? text(*error) : QString())}; });
        });
}

} // namespace ondaro
