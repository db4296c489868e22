"""The decode-attention group's shipped kernel library: its kernel and launcher path."""
LIBRARIES = {
    "fendrik_sm90_bf16_fp8_e4m3_hd64_causal_sm87": (
        ["kernel_cutlass_kernel_tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90"
         "_object_at__tensorptrbf16gmemalign16o64i64div81i64div8i64div8_tensorptri8gmemalign16o64i64div16_0"],
        "tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90_object_at__"
        "FakeTensorBFloat16i32div1i32div1i32div164i64div8i64div8i64div81_FakeTensorUint8i3"),
}
