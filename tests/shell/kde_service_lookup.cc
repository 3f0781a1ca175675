// kde_service_lookup APP_ID [WM_CLASS_NAME]
//
// The application of a window as Plasma's task manager finds it in KDE's
// service cache (ksycoca): an entry whose StartupWMClass is the app ID or
// the X11 class name, else the entry whose desktop file ID is the app ID,
// else one whose file name is the app ID regardless of case. Prints the
// entry's path, name and icon, one a line; exits with 1 when no entry
// matches. Like any program of KDE's, it checks the cache against the
// applications folders first and rebuilds it when they changed.

#include <KApplicationTrader>
#include <KService>
#include <QCoreApplication>
#include <kservice_version.h>

#include <cstdio>

namespace {

QString startup_wm_class(const KService::Ptr& service) {
#if KSERVICE_VERSION_MAJOR >= 6
  return service->property<QString>(QStringLiteral("StartupWMClass"));
#else
  return service->property(QStringLiteral("StartupWMClass"), QMetaType::QString).toString();
#endif
}

KService::Ptr first_of(const KApplicationTrader::FilterFunc& filter) {
  const KService::List services = KApplicationTrader::query(filter);
  return services.isEmpty() ? KService::Ptr() : services.first();
}

KService::Ptr service_of(const QString& app_id, const QString& wm_class_name) {
  KService::Ptr service = first_of([&](const KService::Ptr& candidate) {
    const QString wm_class = startup_wm_class(candidate);
    return !wm_class.isEmpty() && (wm_class.compare(app_id, Qt::CaseInsensitive) == 0 ||
                                   wm_class.compare(wm_class_name, Qt::CaseInsensitive) == 0);
  });
  if (!service) service = KService::serviceByStorageId(app_id);
  if (!service) {
    service = first_of([&](const KService::Ptr& candidate) {
      return candidate->desktopEntryName().compare(app_id, Qt::CaseInsensitive) == 0;
    });
  }
  return service;
}

}  // namespace

int main(int argc, char** argv) {
#if KSERVICE_VERSION_MAJOR >= 6
  // KDE's service cache takes the applications in through the applications
  // menu, which Plasma 6's session names with this prefix
  // (plasma-applications.menu).
  if (qEnvironmentVariableIsEmpty("XDG_MENU_PREFIX")) qputenv("XDG_MENU_PREFIX", "plasma-");
#endif
  QCoreApplication application(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 2 || args.size() > 3 || args[1].isEmpty()) {
    std::fprintf(stderr, "usage: kde_service_lookup APP_ID [WM_CLASS_NAME]\n");
    return 2;
  }
  const KService::Ptr service = service_of(args[1], args.size() == 3 ? args[2] : QString());
  if (!service) return 1;
  std::printf("%s\n%s\n%s\n", qUtf8Printable(service->entryPath()), qUtf8Printable(service->name()),
              qUtf8Printable(service->icon()));
  return 0;
}
