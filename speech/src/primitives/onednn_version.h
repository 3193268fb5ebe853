// The calls whose form differs between oneDNN 2.x and 3.x, the only place that names a oneDNN
// version. The Linux build uses Debian 12's oneDNN 2.6; the Windows build uses 3.x, built from
// Debian's source (scripts/windows-deps). 3.0 folded the operation descriptors into the
// primitive_desc constructors, dropped the scale of eltwise post-ops and made memory
// descriptors opaque. Included by primitives/onednn.cpp only.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>

namespace tarnwick::speech::primitives::onednn_version {

// The logical dimensions of a tensor.
inline dnnl::memory::dims dims(const dnnl::memory::desc& desc) {
#if DNNL_VERSION_MAJOR >= 3
  return desc.get_dims();
#else
  return desc.dims();
#endif
}

// y = x · w for the descriptors given (w may be tag::any, to ask for the packed layout).
inline dnnl::matmul::primitive_desc matmul(const dnnl::memory::desc& src,
                                           const dnnl::memory::desc& weights,
                                           const dnnl::memory::desc& dst,
                                           const dnnl::primitive_attr& attr,
                                           const dnnl::engine& engine) {
#if DNNL_VERSION_MAJOR >= 3
  return dnnl::matmul::primitive_desc(engine, src, weights, dst, attr);
#else
  return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, weights, dst), attr, engine);
#endif
}

// A direct 1-D convolution for inference with one column of padding on each side.
inline dnnl::convolution_forward::primitive_desc convolution(
    const dnnl::memory::desc& src, const dnnl::memory::desc& weights,
    const dnnl::memory::desc& bias, const dnnl::memory::desc& dst, int64_t stride,
    const dnnl::primitive_attr& attr, const dnnl::engine& engine) {
  constexpr auto prop = dnnl::prop_kind::forward_inference;
  constexpr auto alg = dnnl::algorithm::convolution_direct;
#if DNNL_VERSION_MAJOR >= 3
  return dnnl::convolution_forward::primitive_desc(engine, prop, alg, src, weights, bias, dst,
                                                   {stride}, {1}, {1}, attr);
#else
  return dnnl::convolution_forward::primitive_desc(
      dnnl::convolution_forward::desc(prop, alg, src, weights, bias, dst, {stride}, {1}, {1}),
      attr, engine);
#endif
}

// The accurate softmax for inference along `axis`, from float `src` into `dst` of any type
// (2.x names it softmax_v2: its first softmax could not change the type).
inline dnnl::primitive_desc_base softmax(const dnnl::memory::desc& src,
                                         const dnnl::memory::desc& dst, int axis,
                                         const dnnl::primitive_attr& attr,
                                         const dnnl::engine& engine) {
  constexpr auto prop = dnnl::prop_kind::forward_inference;
  constexpr auto alg = dnnl::algorithm::softmax_accurate;
#if DNNL_VERSION_MAJOR >= 3
  return dnnl::softmax_forward::primitive_desc(engine, prop, alg, src, dst, axis, attr);
#else
  return dnnl::softmax_v2_forward::primitive_desc(
      dnnl::softmax_v2_forward::desc(prop, alg, src, dst, axis), attr, engine);
#endif
}

// Appends the activation `alg` (no scale, alpha and beta 0) to `po`.
inline void append_eltwise(dnnl::post_ops& po, dnnl::algorithm alg) {
#if DNNL_VERSION_MAJOR >= 3
  po.append_eltwise(alg, 0.0f, 0.0f);
#else
  po.append_eltwise(1.0f, alg, 0.0f, 0.0f);
#endif
}

// What a blocked memory descriptor says about where each element lies, and the factor its
// values were stored multiplied by (kernels for CPUs without VNNI may pre-scale int8 weights
// to avoid overflow; 3.x reorders refuse that for matrix product weights, so there it is 1).
struct BlockedLayout {
  bool blocked = false;  // false: another kind of layout, the fields below are not filled
  int ndims = 0;
  int64_t offset0 = 0;
  int64_t strides[DNNL_MAX_NDIMS] = {};
  int inner_nblks = 0;
  int64_t inner_blks[DNNL_MAX_NDIMS] = {};
  int64_t inner_idxs[DNNL_MAX_NDIMS] = {};
  float stored_scale = 1.0f;
};

inline BlockedLayout blocked_layout(const dnnl::memory::desc& desc) {
  BlockedLayout l;
#if DNNL_VERSION_MAJOR >= 3
  if (desc.get_format_kind() != dnnl::memory::format_kind::blocked) return l;
  l.blocked = true;
  l.ndims = desc.get_ndims();
  l.offset0 = desc.get_submemory_offset();
  const dnnl::memory::dims strides = desc.get_strides(), blks = desc.get_inner_blks(),
                           idxs = desc.get_inner_idxs();
  l.inner_nblks = desc.get_inner_nblks();
  for (int d = 0; d < l.ndims; ++d) l.strides[d] = strides[static_cast<size_t>(d)];
  for (int i = 0; i < l.inner_nblks; ++i) {
    l.inner_blks[i] = blks[static_cast<size_t>(i)];
    l.inner_idxs[i] = idxs[static_cast<size_t>(i)];
  }
#else
  const dnnl_memory_desc_t& md = desc.data;
  if (md.format_kind != dnnl_blocked) return l;
  const dnnl_blocking_desc_t& b = md.format_desc.blocking;
  l.blocked = true;
  l.ndims = md.ndims;
  l.offset0 = md.offset0;
  l.inner_nblks = b.inner_nblks;
  for (int d = 0; d < l.ndims; ++d) l.strides[d] = b.strides[d];
  for (int i = 0; i < l.inner_nblks; ++i) {
    l.inner_blks[i] = b.inner_blks[i];
    l.inner_idxs[i] = b.inner_idxs[i];
  }
  if ((md.extra.flags & dnnl_memory_extra_flag_scale_adjust) && md.extra.scale_adjust != 0.0f)
    l.stored_scale = md.extra.scale_adjust;
#endif
  return l;
}

}  // namespace tarnwick::speech::primitives::onednn_version
