/* The survey form's behaviour: saves each score and justification as the user gives them and
   puts the fragment the server returns in place of the form. A static file, not a template, so
   it holds no value of any one survey request: everything it needs it reads from the page, the
   save address from the data-endpoint attribute of #nps-root. The page loads it with defer, so
   it runs once the whole document is parsed. It reports what the saves are doing in the
   data-estado attribute of #nps-root (pronto, salvando, salvo, erro). */
(function () {
  "use strict";

  var kMaxJustificativaBytes = 2000;
  var kPausaAntesDeSalvarMs = 800;

  var root = document.getElementById("nps-root");
  var statusBox = document.getElementById("nps-status");
  var erroBox = document.getElementById("nps-erro");
  var endpoint = root.getAttribute("data-endpoint");
  var encoder = new TextEncoder();

  var mensagensDeErro = {
    "nota invalida": "A nota precisa ser um número de 1 a 10.",
    "justificativa muito longa": "A justificativa passou do limite de 2000 bytes. Encurte o texto para que ele seja salvo.",
    "nada_para_atualizar": "Não havia nada para salvar.",
    "db": "Não foi possível salvar agora por um erro no servidor. Tente de novo em instantes.",
    "json_invalido": "O servidor não entendeu os dados enviados. Recarregue a página e tente de novo.",
    "produto_invalido": "O endereço deste formulário não é válido: o produto não foi reconhecido."
  };
  var kSemConexao = "Sem conexão com o servidor. Suas alterações ainda não foram salvas.";
  var kEscolhaUmaNota = "Escolha uma nota de 1 a 10 antes de enviar.";

  /* What changed since the last successful save; a failed save leaves its fields marked, so the
     next one carries them again. */
  var alterado = { nota: false, justificativa: false };
  var emAndamento = false;
  var salvarDeNovo = false;
  var finalizarDeNovo = false;
  var temporizador = 0;

  function campoJustificativa() { return document.getElementById("justificativa"); }

  function notaEscolhida() {
    var marcada = root.querySelector("input[name=nota]:checked");
    return marcada ? parseInt(marcada.value, 10) : null;
  }

  function bytesDaJustificativa(texto) { return encoder.encode(texto.trim()).length; }

  function atualizarContagem() {
    var campo = campoJustificativa();
    var contagem = document.getElementById("justificativa-contagem");
    if (!campo || !contagem) return;
    var usados = bytesDaJustificativa(campo.value);
    var excedido = usados > kMaxJustificativaBytes;
    contagem.textContent = usados + " de " + kMaxJustificativaBytes + " bytes" +
        (excedido ? ": texto longo demais" : "");
    contagem.classList.toggle("nps-excedido", excedido);
  }

  function anunciar(texto) {
    erroBox.textContent = "";
    statusBox.textContent = texto;
  }

  function mostrarErro(texto) {
    statusBox.textContent = "";
    erroBox.textContent = texto;
  }

  function textoDoErro(resposta, corpo) {
    var codigo = corpo.trim();
    var tipo = resposta.headers.get("Content-Type") || "";
    if (tipo.indexOf("application/json") === 0) {
      try { codigo = String(JSON.parse(corpo).error || ""); } catch (e) { codigo = ""; }
    }
    if (Object.prototype.hasOwnProperty.call(mensagensDeErro, codigo)) return mensagensDeErro[codigo];
    if (resposta.status === 504) return "O servidor demorou demais para responder. Tente de novo.";
    return "Não foi possível salvar (erro " + resposta.status + (codigo ? ", " + codigo : "") +
        "). Tente de novo.";
  }

  function mensagemDeSucesso(corpo) {
    if (corpo.finalizar) return "Resposta enviada. Obrigado!";
    if ("nota" in corpo && "justificativa" in corpo) return "Nota " + corpo.nota + " e justificativa salvas.";
    if ("nota" in corpo) return "Nota " + corpo.nota + " salva.";
    return "Justificativa salva.";
  }

  function montarCorpo(finalizar) {
    var corpo = {};
    var nota = notaEscolhida();
    var campo = campoJustificativa();
    if ((alterado.nota || finalizar) && nota !== null) corpo.nota = nota;
    if (campo && (alterado.justificativa || (finalizar && campo.value.trim() !== ""))) {
      corpo.justificativa = campo.value;
    }
    if (finalizar) corpo.finalizar = true;
    return corpo;
  }

  /* The fragment from the server reflects what was stored when the save ran. Text the user is
     still editing (typed since, or the field has the focus: the server trims what it stores), the
     score chosen meanwhile, the focus and the caret are put back so nothing in progress is lost. */
  function trocarFragmento(html) {
    var ativo = document.activeElement;
    var idAtivo = ativo && root.contains(ativo) ? ativo.id : "";
    var campo = campoJustificativa();
    var emEdicao = campo !== null && (alterado.justificativa || ativo === campo);
    var digitado = emEdicao ? campo.value : null;
    var inicio = campo ? campo.selectionStart : 0;
    var fim = campo ? campo.selectionEnd : 0;
    var rolagem = campo ? campo.scrollTop : 0;
    var nota = notaEscolhida();

    root.innerHTML = html;

    campo = campoJustificativa();
    if (campo && digitado !== null) {
      campo.value = digitado;
      campo.scrollTop = rolagem;
    }
    if (nota !== null) {
      var opcao = document.getElementById("nota-" + nota);
      if (opcao) opcao.checked = true;
    }
    var novoAtivo = idAtivo ? document.getElementById(idAtivo) : null;
    if (novoAtivo) {
      novoAtivo.focus({ preventScroll: true });
      if (novoAtivo === campo) campo.setSelectionRange(inicio, fim);
    }
    atualizarContagem();
  }

  function salvar(finalizar) {
    salvarDeNovo = true;
    if (finalizar) finalizarDeNovo = true;
    enviarPendente();
  }

  /* One save at a time, in order: a change made while a save runs is sent after it, so the
     stored values always end as the last ones chosen. */
  function enviarPendente() {
    if (emAndamento || !salvarDeNovo) return;
    var finalizar = finalizarDeNovo;
    salvarDeNovo = false;
    finalizarDeNovo = false;
    var corpo = montarCorpo(finalizar);
    if (Object.keys(corpo).length === 0) return;
    var enviados = { nota: "nota" in corpo, justificativa: "justificativa" in corpo };
    if (enviados.nota) alterado.nota = false;
    if (enviados.justificativa) alterado.justificativa = false;

    emAndamento = true;
    root.setAttribute("data-estado", "salvando");
    fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json", "HX-Request": "true" },
      body: JSON.stringify(corpo),
      credentials: "same-origin"
    }).then(function (resposta) {
      return resposta.text().then(function (texto) {
        if (resposta.ok && (resposta.headers.get("Content-Type") || "").indexOf("text/html") === 0) {
          trocarFragmento(texto);
          anunciar(mensagemDeSucesso(corpo));
          return "salvo";
        }
        if (resposta.ok) {
          anunciar(mensagemDeSucesso(corpo));
          return "salvo";
        }
        mostrarErro(textoDoErro(resposta, texto));
        return "erro";
      });
    }, function () {
      mostrarErro(kSemConexao);
      return "erro";
    }).then(function (estado) {
      if (estado === "erro") {
        if (enviados.nota) alterado.nota = true;
        if (enviados.justificativa) alterado.justificativa = true;
      }
      emAndamento = false;
      root.setAttribute("data-estado", salvarDeNovo ? "salvando" : estado);
      enviarPendente();
    });
  }

  function salvarJustificativaLogo() {
    if (temporizador) clearTimeout(temporizador);
    temporizador = setTimeout(function () { temporizador = 0; salvar(false); }, kPausaAntesDeSalvarMs);
  }

  function salvarJustificativaAgora() {
    if (!temporizador) return;
    clearTimeout(temporizador);
    temporizador = 0;
    salvar(false);
  }

  function ehOpcaoDeNota(elemento) {
    return elemento && elemento.tagName === "INPUT" && elemento.name === "nota";
  }

  root.addEventListener("change", function (evento) {
    if (!ehOpcaoDeNota(evento.target)) return;
    alterado.nota = true;
    salvar(false);
  });

  /* Enter on a score chooses it, as Space does, instead of submitting the form. */
  root.addEventListener("keydown", function (evento) {
    if (evento.key !== "Enter" || !ehOpcaoDeNota(evento.target)) return;
    evento.preventDefault();
    if (evento.target.checked) return;
    evento.target.checked = true;
    alterado.nota = true;
    salvar(false);
  });

  root.addEventListener("input", function (evento) {
    if (evento.target.id !== "justificativa") return;
    alterado.justificativa = true;
    atualizarContagem();
    salvarJustificativaLogo();
  });

  root.addEventListener("focusout", function (evento) {
    if (evento.target.id === "justificativa") salvarJustificativaAgora();
  });

  root.addEventListener("submit", function (evento) {
    evento.preventDefault();
    if (temporizador) { clearTimeout(temporizador); temporizador = 0; }
    if (notaEscolhida() === null) {
      mostrarErro(kEscolhaUmaNota);
      var primeira = document.getElementById("nota-1");
      if (primeira) primeira.focus();
      return;
    }
    salvar(true);
  });

  /* A justification still waiting for its pause is sent when the page goes away. */
  window.addEventListener("pagehide", function () {
    if (!temporizador && !alterado.justificativa) return;
    var campo = campoJustificativa();
    if (!campo) return;
    fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json", "HX-Request": "true" },
      body: JSON.stringify({ justificativa: campo.value }),
      credentials: "same-origin",
      keepalive: true
    }).catch(function () {});
  });

  atualizarContagem();
})();
