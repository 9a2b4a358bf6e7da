#include "App/UI/Snapshot.h"

#include "App/Model/AppModel.h"
#include "App/Model/Background.h"
#include "App/Model/Readiness.h"
#include "App/UI/DriveListView.h"
#include "App/UI/Look.h"
#include "App/UI/OnboardingView.h"
#include "App/UI/ReadinessView.h"
#include "App/UI/SettingsView.h"
#include "App/UI/WelcomeView.h"
#include "Core/Classify.h"
#include "Core/HolderScanner.h"
#include "Core/Volume.h"
#include "Platform/Backends.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QSaveFile>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

namespace quorvel::ui {

namespace {

// Lets posted layout and polish work happen, so sizes are final before they are read.
void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The size the content asks for: its hint, with the height for that width where the content
// wraps text at a fixed width, within its own limits.
QSize preferredSize(QWidget& window) {
    window.ensurePolished();
    QLayout* layout = window.layout();
    layout->activate();
    QSize size = window.sizeHint().expandedTo(window.minimumSizeHint());
    if (layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    return size.expandedTo(window.minimumSize()).boundedTo(window.maximumSize());
}

// One appearance of one view into one file; false when no file was written.
bool renderOne(const Snapshot::View& view, Appearance appearance, const QString& path,
               std::ostream& out, qreal devicePixelRatio) {
    std::unique_ptr<QWidget> content = view ? view() : nullptr;
    if (!content)
        return false;

    // An off-screen, frameless window with the appearance's window background.
    const QPalette palette = Look::palette(appearance);
    QWidget window(nullptr, Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setPalette(palette);
    window.setBackgroundRole(QPalette::Window);
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content.release());

    window.resize(preferredSize(window));
    window.show();
    settle();
    // Showing may polish fonts and fill lists; size again until it holds.
    for (int pass = 0; pass < 3; ++pass) {
        const QSize size = preferredSize(window);
        if (size == window.size())
            break;
        window.resize(size);
        settle();
    }
    const QSize size = window.size();
    if (size.isEmpty())
        return false;

    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return false;
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(palette.color(QPalette::Window));
    window.render(&image);
    window.hide();

    QByteArray png;
    QBuffer buffer(&png);
    // An encoder that yields nothing has not made a picture: that is a failed render.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
        return false;
    out << path.toStdString() << '\n' << std::flush;
    return true;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || path.size() == 1)
        return path;
    return path.substr(slash + 1);
}

} // namespace

int Snapshot::main(int& argc, char** argv, const std::vector<std::string>& words) {
    // Never a window on screen, and no display needed: chosen before the application exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Look::setFixedBase(basePixels);
    return run(words);
}

int Snapshot::run(const std::vector<std::string>& words) {
    return run(words, std::cout, std::cerr);
}

int Snapshot::run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    if (words.empty()) {
        err << "usage: Quorvel --snapshot <out-dir> [<mount> …]\n" << std::flush;
        return usage;
    }
    const QString folder = QString::fromStdString(words.front());
    // A folder that cannot be made shows as failed writes.
    std::error_code ignored;
    std::filesystem::create_directories(words.front(), ignored);

    AppModel model(false);
    const std::vector<Drive> drives = Drive::group(Volume::mounted(*backends::diskSession()));

    bool ok = true;
    for (const auto& entry : fixedRenders(model, drives))
        ok = render(entry.view, folder, entry.name, out) && ok;

    // One picture per argument: two volumes of one drive, or two drives with equal names, must
    // never write over each other's files.
    std::set<QString> taken;
    for (auto mount = words.begin() + 1; mount != words.end(); ++mount) {
        const Drive drive = driveFor(*mount, drives);
        const std::shared_ptr<Readiness> shown = readiness(drive);
        const View view = [&model, shown] { return std::make_unique<ReadinessView>(model, shown); };
        ok = render(view, folder, uniqueName(readinessName(drive, *mount), taken), out) && ok;
    }
    return ok ? done : someFailed;
}

std::vector<Snapshot::Entry> Snapshot::fixedRenders(AppModel& model,
                                                    const std::vector<Drive>& drives) {
    const WelcomeView::Actions nothing{[] {}, [] {}, [] {}, [] {}};
    const auto settings = [&model](SettingsView::Tab tab) -> View {
        return [&model, tab] { return std::make_unique<SettingsView>(model, tab); };
    };
    // The drive list over the drives present now, with the model's helper state or "off".
    const auto menu = [&model, drives](std::optional<HelperConnection::State> state) -> View {
        return [&model, drives, state] {
            DriveListView::Overrides fixed{drives, state.value_or(model.helperState())};
            return std::make_unique<DriveListView>(model, std::move(fixed));
        };
    };
    return {
        {"menu", menu(std::nullopt)},
        {"menu-full-access-off", menu(HelperConnection::State::off)},
        {"welcome", [nothing] { return std::make_unique<WelcomeView>(true, 280.0, nothing); }},
        {"welcome-icon-hidden",
         [nothing] { return std::make_unique<WelcomeView>(false, std::nullopt, nothing); }},
        {"onboarding", [&model] { return std::make_unique<OnboardingView>(model); }},
        {"settings-general", settings(SettingsView::Tab::general)},
        {"settings-drives", settings(SettingsView::Tab::drives)},
        {"settings-apps", settings(SettingsView::Tab::apps)},
    };
}

bool Snapshot::render(const View& view, const QString& folder, const QString& name,
                      std::ostream& out, qreal devicePixelRatio) {
    const Appearance before = Look::appearance();
    bool ok = true;
    for (const auto& [appearance, suffix] :
         {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        // Views take their colours when they are built, so the appearance comes first.
        Look::setAppearance(appearance);
        const QString path = QDir(folder).filePath(name + "-" + suffix + ".png");
        ok = renderOne(view, appearance, path, out, devicePixelRatio) && ok;
    }
    Look::setAppearance(before);
    return ok;
}

std::string Snapshot::normalisedPath(const std::string& path) {
    if (path.empty())
        return path;
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(p, error);
        if (!error)
            p = absolute;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

Drive Snapshot::driveFor(const std::string& mountPath, const std::vector<Drive>& drives) {
    const std::string wanted = normalisedPath(mountPath);
    for (const auto& drive : drives)
        for (const auto& path : drive.mountPaths())
            if (normalisedPath(path) == wanted)
                return drive;
    Volume volume;
    volume.name = lastComponent(wanted);
    volume.mountPath = wanted;
    return Drive(wanted, {volume});
}

QString Snapshot::readinessName(const Drive& drive, const std::string& mountPath) {
    const std::string wanted = normalisedPath(mountPath);
    const auto named =
        std::find_if(drive.volumes.begin(), drive.volumes.end(),
                     [&](const Volume& v) { return normalisedPath(v.mountPath) == wanted; });
    const Volume& volume = named != drive.volumes.end() ? *named : drive.volumes.front();
    QString name = QString::fromStdString(volume.name);
    // A label is outside input: a slash in it must not lead the file into another folder, and a
    // line break or other control character must not break the line that names the file.
    for (QChar& c : name)
        if (c.isSpace() || c == QChar('/') || c.category() == QChar::Other_Control)
            c = QChar('-');
    return "readiness-" + name;
}

QString Snapshot::uniqueName(const QString& name, std::set<QString>& taken) {
    QString unique = name;
    for (int n = 2; taken.count(unique) != 0; ++n)
        unique = name + "-" + QString::number(n);
    taken.insert(unique);
    return unique;
}

std::shared_ptr<Readiness> Snapshot::readiness(const Drive& drive) {
    // The scan and the classification block; the main thread keeps serving events meanwhile.
    using Found = std::tuple<std::vector<Assessment>, bool, std::optional<std::string>>;
    auto found = std::make_shared<std::promise<Found>>();
    auto work = found->get_future();
    Background::start([found, paths = drive.mountPaths()] {
        const HolderScanner scanner(backends::processInspector());
        const HolderScanner::Result scan = scanner.scan(paths);
        found->set_value(Found{classify(paths, scan), scan.sawEverything, scan.incomplete});
    });
    while (work.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        QCoreApplication::processEvents();
    auto [assessments, sawEverything, incomplete] = work.get();
    auto readiness = std::make_shared<Readiness>(drive, std::move(assessments), sawEverything);
    readiness->setIncomplete(std::move(incomplete));
    return readiness;
}

} // namespace quorvel::ui
