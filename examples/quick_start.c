/* quick_start MODEL TEXT: translates TEXT on the CPU. */
#include <stdio.h>
#include "qz_norvo.h"

int main(int argc, char **argv) {
  /* Exit code 2 means a wrong argument count, kept apart from 1 for a library failure. */
  if (argc != 3) return 2;
  qz_norvo_t *engine = NULL;
  char *translation = NULL;
  qz_status_t status = qz_norvo_init(argv[1], "cpu", &engine);
  if (status == QZ_STATUS_SUCCESS) status = qz_norvo_translate(engine, argv[2], &translation);
  if (status == QZ_STATUS_SUCCESS) {
    printf("%s\n", translation);
    qz_norvo_translation_delete(engine, translation);
  } else {
    char **messages;
    int32_t depth;
    fprintf(stderr, "failed: %s\n", qz_status_to_string(status));
    /* Messages print innermost cause first; the array is freed whole with qz_free_error_stack, not
       per string. */
    if (qz_get_error_stack(&messages, &depth) == QZ_STATUS_SUCCESS) {
      for (int32_t i = 0; i < depth; ++i) fprintf(stderr, "  %s\n", messages[i]);
      qz_free_error_stack(messages);
    }
  }
  /* Init sets engine to NULL on any failure, so this one call covers every path. */
  qz_norvo_delete(engine);  /* NULL is ignored */
  return status == QZ_STATUS_SUCCESS ? 0 : 1;
}
