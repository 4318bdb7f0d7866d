// Keeps the page-handler library non-empty until the handlers exist.
namespace halvo_web_placeholder {
int unused = 0;
}
