/* Decodes a stream with the installed engine: whole file in, raw 16-bit PCM
 * out. Usage: decode INPUT OUTPUT. Prints the number of PCM bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <zelk/mpadec.h>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    FILE *in = fopen(argv[1], "rb"), *out = fopen(argv[2], "wb");
    if (!in || !out) return 1;
    static uint8_t data[1 << 22], pcm[MPADEC_MAX_FRAME_PCM_BYTES];
    const size_t size = fread(data, 1, sizeof data, in);
    /* The null-instance promises, reached through the slots. */
    const MpaDecSlots *none = MpaDec_slots(NULL);
    if (!none || none->decode(NULL, data, 4) != 0 || none->control(NULL, 0, MPADEC_CMD_GET_STATUS, 0, 0) != -1)
        return 3;
    none->destroy(NULL);
    DecoderInstance *d = MpaDec_create();
    if (!d) return 1;
    const MpaDecSlots *op = MpaDec_slots(d);
    PcmBufferDescriptor desc = {pcm, 0};
    op->control(d, 0, MPADEC_CMD_SET_OUTPUT, &desc, sizeof desc);
    size_t at = 0, written = 0;
    int32_t left;
    while (at < size) {
        desc.length = sizeof pcm;
        const int32_t n = op->decode(d, data + at, (uint32_t)(size - at));
        op->control(d, 0, MPADEC_CMD_TAKE_STATUS, 0, 0);
        written += fwrite(pcm, 1, desc.length, out);
        if (n <= 0 && desc.length == 0) break;
        at += (size_t)(n > 0 ? n : 0);
    }
    do {
        desc.length = sizeof pcm;
        left = op->decode(d, 0, 0);
        written += fwrite(pcm, 1, desc.length, out);
    } while (left > 0);
    op->destroy(d);
    fclose(in);
    fclose(out);
    printf("%zu\n", written);
    return written > 0 ? 0 : 1;
}
