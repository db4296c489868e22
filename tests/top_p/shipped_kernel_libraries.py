"""The top-p sampling libraries: kernel names and launcher paths (launcher, twin), whose symbols are
cut short at different lengths."""
_PREFIX = "tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__FakeTensorInt64_i32_div1_1_"

LIBRARIES = {
    "kelvoran_v1024_sm87": (
        ["kernel_cutlass_kernel_tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__"
         "tensorptri64_gmem_o_1_tensorptrf32_gmem_o_102410241_tensorptrf32_gmem_o_1_"
         "tensorptrf32_gmem_o_16161_0"],
        (_PREFIX + "FakeTensorFloat32_i32_div1_1024_1024_1_FakeTensorFloat32_i32_div1_1_FakeTe",
         _PREFIX + "FakeTensorFloat32_i32_div1_1024_1024_1_FakeTe")),
    "kelvoran_v51200_sm87": (
        ["kernel_cutlass_kernel_tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__"
         "tensorptri64_gmem_o_1_tensorptrf32_gmem_o_51200512001_tensorptrf32_gmem_o_1_"
         "tensorptrf32_gmem_o_16161_0"],
        (_PREFIX + "FakeTensorFloat32_i32_div1_51200_51200_1_FakeTensorFloat32_i32_div1_1_Fake",
         _PREFIX + "FakeTensorFloat32_i32_div1_51200_51200_1_Fak")),
}
