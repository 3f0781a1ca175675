/*
 * Forwards the registrar lookup to whichever type implements the interface, after checking its
 * arguments.
 */
#include "flutter_linux/fl_plugin_registry.h"

// Requires GObject; the empty default_init adds no signals or properties.
G_DEFINE_INTERFACE(FlPluginRegistry, fl_plugin_registry, G_TYPE_OBJECT)

static void fl_plugin_registry_default_init(FlPluginRegistryInterface*) {}

FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* self,
                                                               const gchar* name) {
  // A bad instance or a NULL name logs a critical and returns NULL without calling the
  // implementation.
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRY(self), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  return FL_PLUGIN_REGISTRY_GET_IFACE(self)->get_registrar_for_plugin(self, name);
}
