// What the screenshot programs share: `program <output directory>`, one PNG file per view in the light
// and the dark appearance, each path printed as it is written, and exit status 1 when any file could
// not be written (2 on a usage error). One output per process; main thread only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPalette>
#include <QString>

#include <functional>

class QWidget;

namespace zembo_shots {

// Takes the output directory from the arguments and creates it. False after a message on standard
// error; the program then ends with exitStatus().
bool openOutput(int argc, char** argv);

// Writes the image (or the text) as name in the output directory and prints its path; a file that
// cannot be written is reported and counted.
void save(const QImage& image, const QString& name);
void saveText(const QByteArray& text, const QString& name);

// Reports a failure that is not a file (e.g. fonts that did not load); it counts like one.
void fail(const char* message);

// A palette like the one a dark desktop theme gives Qt applications.
QPalette darkDesktopPalette();

// Calls render with the application palette of a light desktop (the style's standard palette), then
// with darkDesktopPalette(); the brand's appearance follows the palette, as in the application.
// suffix is "light" or "dark". Needs a QApplication.
void forEachAppearance(const std::function<void(const QString& suffix)>& render);

// Turns the event loop until posted layout and paint work is done.
void settle();

// The widget as it is drawn once the event loop has settled.
QImage grab(QWidget& widget);

// 0 when every file was written, 1 after a failure, 2 after a usage error.
int exitStatus();

// A whole program: openOutput, then setUp once, then forEachAppearance(render); the exit status.
int run(int argc, char** argv, const std::function<void()>& setUp,
        const std::function<void(const QString& suffix)>& render);

}  // namespace zembo_shots
