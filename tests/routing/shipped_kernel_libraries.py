"""The routing group's shipped kernel libraries: name -> (kernel names, launcher path)."""
LIBRARIES = {
    "mornatz_bfloat16_n64_k8_softmax_sm87": (
        ["kernel_cutlass_kernel_tarnvik_kernelstopkkernelTopK_object_at__tensorptrbf16gmemalign16o64i64div81_"
         "tensorptrbf16gmemalign16o8i64div81_tensorptri32gmemalign32o8i64div81_128_64_TiledCopy_Ti_0"],
        "tarnvik_kernelstopkkernelTopK_object_at__FakeTensorBFloat16i32div164i64div81_FakeTensorBFloat16"
        "i32div18i64div81_FakeTensorInt32i32div18i64div81_FakeStream",
    ),
}
