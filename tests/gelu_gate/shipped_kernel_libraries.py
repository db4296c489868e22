"""The GELU residual library as shipped: name -> (kernel names, launcher path)."""
LIBRARIES = {
    "nelvadi_bfloat16_h1024_sm87": (
        ["kernel_cutlass_kernel_tarnvik_kernelsgelu_residualkernelGeluResidualHighOccupancy_object_at__"
         "tensorptrbf16gmemalign16o1024i64div81_tensorptrbf16gmemalign16o2048i64div81_0"],
        "tarnvik_kernelsgelu_residualkernelGeluResidualHighOccupancy_object_at__"
        "FakeTensorBFloat16i32div11024i64div81_FakeTensorBFloat16i32div12048i64div81_FakeStream",
    ),
}
