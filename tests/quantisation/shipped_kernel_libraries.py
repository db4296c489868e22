"""The FP8 quantisation libraries: name -> (kernel names the loader looks up, launcher path)."""
_KERNEL = ("kernel_cutlass_kernel_tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__"
           "tensorptri8gmemalign8o{h}i64div81_tensorptrf32gmemo1_tensorptrbf16gmemalign16o{h}i64div81"
           "__False_0")
_PATH = ("tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__FakeTensorUint8i32div1{h}"
         "i64div81_FakeTensorFloat32i32div11_FakeTensorBFloat16i32div1{h}i64div81")

LIBRARIES = {
    f"lusmedra_bfloat16_h{h}_w{w}_sm87": ([_KERNEL.format(h=h)], _PATH.format(h=h))
    for h, w in ((1024, 8), (2048, 1), (1024, 1))
}
