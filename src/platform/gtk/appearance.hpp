// The light or dark appearance of the program's windows and pages follows the desktop's.
#pragma once

namespace quillaret::platform::gtk {

// Main thread, after GTK is initialised; later calls do nothing.
//
// GTK's dark preference (gtk-application-prefer-dark-theme) is what the web views report to
// pages as their preferred colour scheme. It is set from the GTK theme (a dark theme means dark)
// and, where a desktop portal runs on the session bus, from its colour scheme
// (org.freedesktop.appearance color-scheme), read at start and followed while the program runs.
void follow_desktop_appearance();

}  // namespace quillaret::platform::gtk
