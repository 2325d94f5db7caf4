#pragma once

// Whether the desktop has a place for the status item: a StatusNotifierWatcher with a host on the
// session bus (Plasma, LXQt, Xfce's plugin, GNOME's AppIndicator extension), or an XEmbed tray
// (the selection _NET_SYSTEM_TRAY_Sn has an owner on the X server).
//
// Qt decides between the two protocols once, when the first QSystemTrayIcon is made or asked
// whether a tray exists, and keeps that answer for the process's life. These checks keep nothing,
// so the status item can wait for either kind of host without Qt settling on XEmbed first.
namespace statusarea {

bool notifierHostPresent();
bool xembedTrayPresent();
inline bool hostPresent() { return notifierHostPresent() || xembedTrayPresent(); }

} // namespace statusarea
