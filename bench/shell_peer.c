/* The peer of the shell start-up benchmark: the least a WebKitGTK 4.1 program does to show
 * a page that talks to its native side. One window and web view; the page (an HTML string)
 * posts one script message at once; the program prints the time since its start when the
 * message arrives and answers nothing else. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double started;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) {
    (void)m; (void)r; (void)d;
    printf("first message after %.1f ms\n", (now() - started) * 1000.0);
    fflush(stdout);
}

int main(int argc, char **argv) {
    started = now();
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::peer", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "peer");
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
        "<!doctype html><html><body><h1>peer</h1><script>"
        "window.webkit.messageHandlers.peer.postMessage('ready');</script></body></html>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
