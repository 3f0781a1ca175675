/*
 * AppUi lays out a title label, a two-column grid of caption and value rows, and a row of buttons
 * inside a caller-supplied box. It keeps name-keyed maps so that repeated calls update the
 * existing widgets instead of adding new ones. Button presses, whether from the user or from
 * click(), reach the ClickHandler with the name given to add_button. A weak pointer and a destroy
 * handler clear view_ and the child pointers when the view goes, after which every public method
 * does nothing or returns false or NULL. The destructor undoes both hooks while the view is still
 * alive.
 */
#include "app_ui.h"

namespace standin_app {

namespace {

// Shared by the box spacing, the border width and the grid's column gap.
constexpr int kMargin = 24;

// Left-aligned, non-selectable and empty; callers set the text, and the optional style class (such
// as "title" or "dim-label") is added to the label's style context.
GtkWidget* new_label(const char* style_class) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  if (style_class != nullptr) {
    gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  }
  return label;
}

}  // namespace

AppUi::AppUi(GtkWidget* view, ClickHandler on_click)
    : view_(view), on_click_(std::move(on_click)) {
  // runner may destroy the window (a close that the program answered)
  // before this side hears of the program's end.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  // Passes `this` as user data, which is what lets the destructor find and disconnect this handler
  // with g_signal_handlers_disconnect_by_data.
  g_signal_connect(view_, "destroy", G_CALLBACK(on_view_destroyed), this);
  // The view is used as a GtkBox from here on, so it must be one.
  gtk_orientable_set_orientation(GTK_ORIENTABLE(view_), GTK_ORIENTATION_VERTICAL);
  gtk_box_set_spacing(GTK_BOX(view_), kMargin);
  gtk_container_set_border_width(GTK_CONTAINER(view_), kMargin);

  title_ = new_label("title");
  gtk_box_pack_start(GTK_BOX(view_), title_, FALSE, FALSE, 0);

  // Column 0 holds captions and column 1 holds values, one row per field.
  fields_grid_ = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(fields_grid_), 8);
  gtk_grid_set_column_spacing(GTK_GRID(fields_grid_), kMargin);
  gtk_box_pack_start(GTK_BOX(view_), fields_grid_, FALSE, FALSE, 0);

  button_box_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(button_box_), GTK_BUTTONBOX_START);
  gtk_box_set_spacing(GTK_BOX(button_box_), 12);
  gtk_box_pack_start(GTK_BOX(view_), button_box_, FALSE, FALSE, 0);
}

void AppUi::on_view_destroyed(GtkWidget*, gpointer user_data) {
  auto* self = static_cast<AppUi*>(user_data);
  // Emptying the maps matters too: their widgets die with the view, so a later click() finds
  // nothing and returns false instead of touching freed buttons.
  self->title_ = self->fields_grid_ = self->button_box_ = nullptr;
  self->fields_.clear();
  self->buttons_.clear();
}

void AppUi::set_title(const std::string& text) {
  if (title_ == nullptr) return;
  // Escaping keeps characters such as < or & in the title shown literally instead of being parsed
  // as markup.
  g_autofree gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(title_), markup);
}

void AppUi::show_field(const std::string& name, const std::string& text) {
  if (fields_grid_ == nullptr) return;
  auto found = fields_.find(name);
  // A new name appends its pair at row field_count_, so the third distinct name lands in row 2;
  // later calls for that name only change the value's text.
  if (found == fields_.end()) {
    GtkWidget* caption = new_label("dim-label");
    gtk_label_set_text(GTK_LABEL(caption), name.c_str());
    GtkWidget* value = new_label(nullptr);
    gtk_grid_attach(GTK_GRID(fields_grid_), caption, 0, field_count_, 1, 1);
    gtk_grid_attach(GTK_GRID(fields_grid_), value, 1, field_count_, 1, 1);
    ++field_count_;
    // Rows added after show_window are not covered by its show_all, so they are shown here.
    gtk_widget_show(caption);
    gtk_widget_show(value);
    found = fields_.emplace(name, value).first;
  }
  gtk_label_set_text(GTK_LABEL(found->second), text.c_str());
}

void AppUi::add_button(const std::string& name, const std::string& label) {
  if (button_box_ == nullptr) return;
  auto found = buttons_.find(name);
  // A repeated name keeps its position and its clicked handler; only the label text changes.
  if (found != buttons_.end()) {
    gtk_button_set_label(GTK_BUTTON(found->second), label.c_str());
    return;
  }
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  // The widget name carries the key that on_button_clicked hands to the handler, so the handler
  // sees `name`, not the visible label.
  gtk_widget_set_name(button, name.c_str());
  g_signal_connect(button, "clicked", G_CALLBACK(on_button_clicked), this);
  gtk_container_add(GTK_CONTAINER(button_box_), button);
  gtk_widget_show(button);
  buttons_.emplace(name, button);
}

bool AppUi::click(const std::string& name) {
  auto found = buttons_.find(name);
  if (found == buttons_.end()) return false;
  // Emits "clicked", so the handler runs before this returns true.
  gtk_button_clicked(GTK_BUTTON(found->second));
  return true;
}

void AppUi::on_button_clicked(GtkButton* button, gpointer user_data) {
  auto* self = static_cast<AppUi*>(user_data);
  self->on_click_(gtk_widget_get_name(GTK_WIDGET(button)));
}

AppUi::~AppUi() {
  if (view_ != nullptr) {
    // The destroy handler and the weak pointer both refer to this object's memory, so both are
    // removed before it goes away.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

GtkWindow* AppUi::toplevel() const {
  if (view_ == nullptr) return nullptr;
  // Returns the view itself when it is not inside a window, which the GTK_IS_WINDOW check turns
  // into NULL.
  GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

void AppUi::show_window() {
  if (view_ == nullptr) return;
  gtk_widget_show_all(view_);
  if (GtkWindow* window = toplevel()) gtk_widget_show(GTK_WIDGET(window));
}

void AppUi::close_window() {
  // Destroying the window also destroys the view, which runs on_view_destroyed and clears the
  // pointers.
  if (GtkWindow* window = toplevel()) gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace standin_app
