// The tests' own polkit authentication agent (libpolkit-agent-1), registered
// for one process: it stands for the person at the desktop.
//
//   TestAgent <subject pid> password <user> <password>
//   TestAgent <subject pid> dismiss
//
// password: authenticates as <user> (one of the identities polkit offers)
// through polkit's own helper and PAM, answering every prompt with
// <password>; a wrong password ends the session unauthorized.
// dismiss: closes the dialog (the Cancelled error, which polkitd reports as
// the detail polkit.dismissed).
// Prints "ready" once registered, then one line per request:
//   request <action id> message=<message>
//   icon=<icon name>
// and exits on SIGTERM.
#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
#include <glib-unix.h>
#include <polkitagent/polkitagent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    PolkitAgentListener parent;
} TestListener;

typedef struct {
    PolkitAgentListenerClass parent_class;
} TestListenerClass;

static GType test_listener_get_type(void);
G_DEFINE_TYPE(TestListener, test_listener, POLKIT_AGENT_TYPE_LISTENER)

static const char *gMode;
static const char *gUser;
static const char *gPassword;

static void OnRequest(PolkitAgentSession *session, const gchar *request, gboolean echoOn,
                      gpointer data) {
    (void)request;
    (void)echoOn;
    (void)data;
    polkit_agent_session_response(session, gPassword);
}

static void OnCompleted(PolkitAgentSession *session, gboolean gained, gpointer data) {
    GTask *task = data;
    printf("completed gained=%s\n", gained ? "yes" : "no");
    fflush(stdout);
    // polkitd learns the outcome from its helper; the agent only says it is done.
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
    g_object_unref(session);
}

static PolkitIdentity *IdentityNamed(GList *identities, const char *name) {
    for (GList *l = identities; l != NULL; l = l->next) {
        if (!POLKIT_IS_UNIX_USER(l->data)) continue;
        struct passwd *pw = getpwuid((uid_t)polkit_unix_user_get_uid(POLKIT_UNIX_USER(l->data)));
        if (pw != NULL && strcmp(pw->pw_name, name) == 0) return l->data;
    }
    return NULL;
}

static void InitiateAuthentication(PolkitAgentListener *listener, const gchar *actionId,
                                   const gchar *message, const gchar *iconName,
                                   PolkitDetails *details, const gchar *cookie, GList *identities,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer data) {
    (void)details;
    GTask *task = g_task_new(listener, cancellable, callback, data);
    printf("request %s message=%s\n", actionId, message);
    printf("icon=%s\n", iconName != NULL ? iconName : "");
    fflush(stdout);
    if (strcmp(gMode, "dismiss") == 0) {
        g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "dismissed");
        g_object_unref(task);
        return;
    }
    PolkitIdentity *identity = IdentityNamed(identities, gUser);
    if (identity == NULL) {
        printf("no identity %s offered\n", gUser);
        fflush(stdout);
        g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_FAILED, "no such identity");
        g_object_unref(task);
        return;
    }
    PolkitAgentSession *session = polkit_agent_session_new(identity, cookie);
    g_signal_connect(session, "request", G_CALLBACK(OnRequest), NULL);
    g_signal_connect(session, "completed", G_CALLBACK(OnCompleted), task);
    polkit_agent_session_initiate(session);
}

static gboolean InitiateAuthenticationFinish(PolkitAgentListener *listener, GAsyncResult *result,
                                             GError **error) {
    (void)listener;
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void test_listener_init(TestListener *self) {
    (void)self;
}

static void test_listener_class_init(TestListenerClass *klass) {
    PolkitAgentListenerClass *listenerClass = POLKIT_AGENT_LISTENER_CLASS(klass);
    listenerClass->initiate_authentication = InitiateAuthentication;
    listenerClass->initiate_authentication_finish = InitiateAuthenticationFinish;
}

static gboolean Quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    GError *error = NULL;
    if (argc < 3 || (strcmp(argv[2], "password") == 0 && argc != 5) ||
        (strcmp(argv[2], "dismiss") == 0 && argc != 3)) {
        fprintf(stderr, "usage: TestAgent <pid> password <user> <password> | <pid> dismiss\n");
        return 2;
    }
    gMode = argv[2];
    gUser = argc == 5 ? argv[3] : "";
    gPassword = argc == 5 ? argv[4] : "";
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    // Start time 0: the library reads it from /proc, so the registration
    // names exactly this process.
    PolkitSubject *subject = polkit_unix_process_new_for_owner(atoi(argv[1]), 0, -1);
    PolkitAgentListener *listener = g_object_new(test_listener_get_type(), NULL);
    gpointer handle =
        polkit_agent_listener_register(listener, POLKIT_AGENT_REGISTER_FLAGS_NONE, subject,
                                       "/org/tessaline/TestAgent", NULL, &error);
    if (handle == NULL) {
        fprintf(stderr, "TestAgent: cannot register: %s\n", error->message);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    g_unix_signal_add(SIGTERM, Quit, loop);
    g_main_loop_run(loop);
    polkit_agent_listener_unregister(handle);
    g_object_unref(listener);
    g_object_unref(subject);
    g_main_loop_unref(loop);
    return 0;
}
