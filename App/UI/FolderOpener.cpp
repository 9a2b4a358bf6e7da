/*
 * Starts xdg-open on a folder as a child process and reports once whether it opened it. The answer
 * comes from whichever happens first: a failed start, the process's exit, or a three-second timer.
 * All three handlers share one callback through a shared pointer that is emptied on first use, so
 * any later event does nothing.
 */
#include "App/UI/FolderOpener.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <memory>

namespace quorvel::ui {

void FolderOpener::open(const QString& folder, std::function<void(bool opened)> done) {
    // The process is parented to the application rather than to a caller's widget, so it and its
    // handlers outlive the window that asked; it deletes itself when it ends or fails to start.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(QString::fromLatin1(program));
    process->setArguments({folder});
    process->setWorkingDirectory(QStringLiteral("/"));
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Answered once: by a failed start, by xdg-open's exit status, or by the time-out.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    // Moves the callback out and clears the shared slot before running it, so a second event, or a
    // re-entrant one from inside `done`, finds it empty and returns.
    auto reply = [answer](bool opened) {
        if (*answer) {
            auto run = std::move(*answer);
            *answer = nullptr;
            run(opened);
        }
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, reply](QProcess::ProcessError error) {
                         // Only a failed start answers here; other errors leave the answer to
                         // finished or the timer.
                         if (error == QProcess::FailedToStart) {
                             reply(false);
                             process->deleteLater();
                         }
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, reply](int code, QProcess::ExitStatus status) {
                         // A crash or any nonzero exit gives false; for example, exit code 3
                         // answers false.
                         reply(status == QProcess::NormalExit && code == 0);
                         process->deleteLater();
                     });
    // The timer is parented to the process, so it dies with it if xdg-open ends first. Otherwise,
    // after 3000 ms it answers true while the process still runs, and a later exit no longer
    // changes the answer.
    QTimer::singleShot(3000, process, [reply] { reply(true); });
    process->start();
}

} // namespace quorvel::ui
